/*
 * Geometry for frameless skinned windows with no state of its own: SkinHitTest classifies a
 * pointer position, EdgesOf and CursorFor turn that class into resize edges and a cursor, and
 * ResizedGeometry applies a drag delta to those edges. SkinWindowRegion gives the window's
 * cut-corner shape, and RestoredGeometry its unmaximised placement.
 */
#include "ui/skin/window_geometry.h"

#include <algorithm>

namespace velquist::ui {

HitCode SkinHitTest(const QRect& window, const QPoint& point, bool resizable, bool childPage) {
    // Right and bottom are the first coordinates outside the window.
    const int left = window.x();
    const int top = window.y();
    const int right = window.x() + window.width();
    const int bottom = window.y() + window.height();
    const int x = point.x();
    const int y = point.y();

    HitCode frame = HitCode::Client;
    // Edge bands win over corners: left 0, x 2, y 1 gives Left, not TopLeft. Corners only catch
    // points 4 to 10 pixels in from both sides, and points outside the window fall into the edge
    // bands.
    if (x <= left + kEdgeBand)
        frame = HitCode::Left;
    else if (x >= right - kEdgeBand)
        frame = HitCode::Right;
    else if (y <= top + kEdgeBand)
        frame = HitCode::Top;
    else if (y >= bottom - kEdgeBand)
        frame = HitCode::Bottom;
    else if (x <= left + kCornerBand && y <= top + kCornerBand)
        frame = HitCode::TopLeft;
    else if (x >= right - kCornerBand && y <= top + kCornerBand)
        frame = HitCode::TopRight;
    else if (x <= left + kCornerBand && y >= bottom - kCornerBand)
        frame = HitCode::BottomLeft;
    else if (x >= right - kCornerBand && y >= bottom - kCornerBand)
        frame = HitCode::BottomRight;
    // A window that cannot be resized turns every edge or corner hit into Nowhere.
    if (frame != HitCode::Client) return resizable ? frame : HitCode::Nowhere;

    const bool inside = x >= left && x < right && y >= top && y < bottom;
    // The caption is rows up to 65 below the top of a point truly inside the window; rows 0 to 3
    // were already taken by the top edge.
    if (!childPage && inside && y - top <= kCaptionHeight) return HitCode::Caption;
    return HitCode::Client;
}

Qt::Edges EdgesOf(HitCode code) {
    switch (code) {
        case HitCode::Left:
            return Qt::LeftEdge;
        case HitCode::Right:
            return Qt::RightEdge;
        case HitCode::Top:
            return Qt::TopEdge;
        case HitCode::Bottom:
            return Qt::BottomEdge;
        case HitCode::TopLeft:
            return Qt::TopEdge | Qt::LeftEdge;
        case HitCode::TopRight:
            return Qt::TopEdge | Qt::RightEdge;
        case HitCode::BottomLeft:
            return Qt::BottomEdge | Qt::LeftEdge;
        case HitCode::BottomRight:
            return Qt::BottomEdge | Qt::RightEdge;
        default:
            return {};
    }
}

Qt::CursorShape CursorFor(HitCode code) {
    switch (code) {
        case HitCode::Left:
        case HitCode::Right:
            return Qt::SizeHorCursor;
        case HitCode::Top:
        case HitCode::Bottom:
            return Qt::SizeVerCursor;
        case HitCode::TopLeft:
        case HitCode::BottomRight:
            return Qt::SizeFDiagCursor;
        case HitCode::TopRight:
        case HitCode::BottomLeft:
            return Qt::SizeBDiagCursor;
        default:
            return Qt::ArrowCursor;
    }
}

QRegion SkinWindowRegion(const QSize& size, bool maximised) {
    QRegion region(0, 0, size.width(), size.height());
    // Maximised windows, and windows under 6 pixels in either direction, keep the plain rectangle.
    if (maximised || size.width() < 6 || size.height() < 6) return region;
    // A 5 x 5 ellipse in each corner leaves two pixels off the outer row and one off the next.
    const int w = size.width();
    const int h = size.height();
    // For a 100 x 50 window, rows 0 and 49 lose columns 0-1 and 98-99, and rows 1 and 48 lose
    // columns 0 and 99.
    for (const auto& [rowFromEdge, cut] : {std::pair{0, 2}, std::pair{1, 1}}) {
        const int top = rowFromEdge;
        const int bottom = h - 1 - rowFromEdge;
        region -= QRegion(0, top, cut, 1);
        region -= QRegion(w - cut, top, cut, 1);
        region -= QRegion(0, bottom, cut, 1);
        region -= QRegion(w - cut, bottom, cut, 1);
    }
    return region;
}

QRect RestoredGeometry(const QRect& screen, const QSize& minimum) {
    // Integer 80 %: a 1920 x 1080 screen gives 1536 x 864, placed at offsets 192 and 108 from the
    // screen's corner.
    const int width = std::max(minimum.width(), screen.width() * 8 / 10);
    const int height = std::max(minimum.height(), screen.height() * 8 / 10);
    return QRect(screen.x() + (screen.width() - width) / 2,
                 screen.y() + (screen.height() - height) / 2, width, height);
}

QRect ResizedGeometry(const QRect& start, HitCode code, const QPoint& delta, const QSize& minimum) {
    const Qt::Edges edges = EdgesOf(code);
    int left = start.x();
    int top = start.y();
    int right = start.x() + start.width();
    int bottom = start.y() + start.height();
    // Each moving edge is clamped so the fixed opposite edge stays at least the minimum away:
    // dragging the left edge of a 1000-wide window at x 0 right by 100 with minimum 970 stops at x
    // 30.
    if (edges & Qt::LeftEdge) left = std::min(left + delta.x(), right - minimum.width());
    if (edges & Qt::RightEdge) right = std::max(right + delta.x(), left + minimum.width());
    if (edges & Qt::TopEdge) top = std::min(top + delta.y(), bottom - minimum.height());
    if (edges & Qt::BottomEdge) bottom = std::max(bottom + delta.y(), top + minimum.height());
    return QRect(left, top, right - left, bottom - top);
}

}  // namespace velquist::ui

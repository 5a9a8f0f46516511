/*
 * Paints the splitter bar and keeps a two-column splitter's first column at or above its minimum
 * width. recalcLayout() splits the width left after the bar between the two columns, and
 * enforceMinimum() runs from the bar's paintEvent, so a drag or resize that squeezed the first
 * column is undone at the bar's next repaint.
 */
#include "ui/skin/ysplitter.h"

#include <QPainter>
#include <algorithm>

namespace velquist::ui {

CYSplitterBar::CYSplitterBar(Qt::Orientation orientation, QSplitter* parent)
    : QSplitterHandle(orientation, parent) {}

void CYSplitterBar::paintEvent(QPaintEvent*) {
    // A bar drawn while the first column is too narrow first puts the column back.
    if (auto* owner = qobject_cast<CYSplitterWnd*>(splitter()); owner && owner->enforceMinimum())
        return;
    QPainter painter(this);
    const QRect area = rect();
    painter.fillRect(area, CYSplitterWnd::barColor());
    painter.setPen(Qt::white);
    painter.drawLine(area.topLeft(), area.bottomLeft());
    painter.drawLine(area.topRight(), area.bottomRight());
}

CYSplitterWnd::CYSplitterWnd(QWidget* parent) : QSplitter(Qt::Horizontal, parent) {
    setObjectName(QStringLiteral("splitter"));
    setHandleWidth(kBarWidth);
    setChildrenCollapsible(false);
    setOpaqueResize(true);
}

QSplitterHandle* CYSplitterWnd::createHandle() { return new CYSplitterBar(orientation(), this); }

void CYSplitterWnd::setColumnInfo(int column, int ideal, int minimum) {
    // Columns other than 0 and 1 are ignored, which keeps the two arrays in range.
    if (column < 0 || column > 1) return;
    m_ideal[static_cast<std::size_t>(column)] = ideal;
    m_minimum[static_cast<std::size_t>(column)] = minimum;
    if (QWidget* pane = widget(column)) pane->setMinimumWidth(minimum);
}

void CYSplitterWnd::recalcLayout() {
    if (count() < 2) return;
    // Worked example: width 800 and bar 7 give room 793; with ideal 200, minimums 150 and 300, the
    // upper bound is max(150, 493) = 493, so the first column gets 200 and the second 593. The
    // upper bound never drops below the first minimum, so clamp always has a valid range.
    const int room = std::max(0, width() - handleWidth());
    const int first =
        std::clamp(m_ideal[0], m_minimum[0], std::max(m_minimum[0], room - m_minimum[1]));
    setSizes({first, std::max(room - first, m_minimum[1])});
}

bool CYSplitterWnd::enforceMinimum() {
    // Nothing is changed while fewer than two panes exist or the first column is wide enough;
    // false lets the bar paint normally.
    if (count() < 2 || sizes().value(0) >= m_minimum[0]) return false;
    const int room = std::max(0, width() - handleWidth());
    setSizes({m_minimum[0], std::max(room - m_minimum[0], m_minimum[1])});
    return true;
}

}  // namespace velquist::ui

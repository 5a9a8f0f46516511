/*
 * Implements the skinned base window. setupSkin() sets the window flags for the mode, loads the
 * frame images, runs the subclass hooks loadSkinImages() and layoutSkinControls(), shapes the
 * window and centres it; later resizes and window-state changes reshape it and rerun the layout
 * hook. Each paint goes into an off-screen pixmap in device pixels, with drawExtras() adding the
 * subclass's drawing before the pixmap is copied to the screen. done() frees the skin images and
 * showEvent() reloads them when the window is shown again. Frameless moving and resizing go to the
 * platform when it accepts them and are otherwise tracked by hand.
 */
#include "ui/skin/yui_entity.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include "ui/skin/skin.h"
#include "ui/skin/ybutton.h"

namespace velquist::ui {

namespace {

bool IsEnterOrEscape(const QEvent* event) {
    const auto type = event->type();
    // Press, release and shortcut-override events are all checked, so none of the three reaches a
    // widget in a window that swallows these keys.
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return false;
    const int key = static_cast<const QKeyEvent*>(event)->key();
    return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape;
}

// Swallows Enter and Escape for any widget whose own window (or page) asked for it. It sits on
// the application so that keys aimed at a focused child are caught before the child sees them.
class EnterEscapeFilter final : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!IsEnterOrEscape(event)) return false;
        // The walk climbs from the target through its parents and stops at the first window, so a
        // dialog opened from a swallowing window keeps its own Enter and Escape, while a child
        // page inside the window is covered.
        for (auto* widget = qobject_cast<QWidget*>(watched); widget;
             widget = widget->parentWidget()) {
            const auto* entity = qobject_cast<const CYUiEntity*>(widget);
            if (entity && entity->swallowsEnterEscape()) return true;
            if (widget->isWindow()) break;
        }
        return false;
    }
};

void InstallEnterEscapeFilter() {
    // The QPointer turns null when the application is destroyed, so a later application instance
    // gets its own filter; each filter is parented to its application, which deletes it.
    static QPointer<QCoreApplication> installedOn;
    static EnterEscapeFilter* filter = nullptr;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || installedOn == app) return;
    filter = new EnterEscapeFilter;
    filter->setParent(app);
    app->installEventFilter(filter);
    installedOn = app;
}

}  // namespace

CYUiEntity::CYUiEntity(QWidget* parent) : QDialog(parent) {
    // paintEvent() covers every pixel from the buffer, so Qt need not erase first; mouse tracking
    // lets plain moves update the resize cursor.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMouseTracking(true);
}

CYUiEntity::~CYUiEntity() = default;

void CYUiEntity::setupSkin(Mode mode) {
    m_mode = mode;
    switch (mode) {
        case Mode::Child:
            // A child page is an ordinary widget with no frame of its own.
            setWindowFlags(Qt::Widget);
            break;
        case Mode::Resizable:
            setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinMaxButtonsHint);
            setMinimumSize(kMinimumMainSize);
            break;
        case Mode::Dialog:
            setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
            break;
    }
    m_navLogo = LoadSkin(QStringLiteral("_nav_logo.png"));
    m_navBackground = LoadSkin(QStringLiteral("_nav_bg.png"));
    m_corner = LoadSkin(QStringLiteral("corner.png"));

    if (mode == Mode::Resizable) {
        // Before the window is shown it may have no screen yet, hence the primary screen as
        // fallback.
        const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen();
        if (shown) setGeometry(RestoredGeometry(shown->geometry(), minimumSize()));
    }
    // setGeometry() above ran while m_skinSet was still false, so resizeEvent() skipped its work;
    // shaping, button placement and layout are done here once, after the subclass images exist.
    loadSkinImages();
    m_skinLoaded = true;
    m_skinSet = true;
    // Clearing the buffer makes the next paint allocate one at the current size.
    m_buffer = QPixmap();
    applyShape();
    placeCloseButton();
    layoutSkinControls();
    centreWindow();
}

void CYUiEntity::setCaptionText(const QString& text) {
    m_caption = text;
    setWindowTitle(text);
    update();
}

void CYUiEntity::setSwallowEnterEscape(bool swallow) {
    m_swallowEnterEscape = swallow;
    // The filter is installed only once the first window asks; switching off clears just the flag,
    // which the filter checks on every key.
    if (swallow) InstallEnterEscapeFilter();
}

HitCode CYUiEntity::hitTest(const QPoint& globalPos) const {
    // The window's rectangle in screen coordinates: its top-left mapped to the screen, with the
    // widget's size.
    const QRect window(mapToGlobal(QPoint(0, 0)), size());
    return SkinHitTest(window, globalPos, isResizable(), isChildPage());
}

QColor CYUiEntity::backgroundColor() const {
    // A child page uses the page background for its border too, so no border line is visible.
    return isChildPage() ? kPageBackground : kDialogBackground;
}

QColor CYUiEntity::borderColor() const { return isChildPage() ? kPageBackground : kDialogBorder; }

void CYUiEntity::toggleMaximised() {
    if (isMaximized())
        showNormal();
    else
        showMaximized();
}

CYButton* CYUiEntity::addCloseButton() {
    // Repeated calls return the same button; clicked goes to reject(), which subclasses may
    // override.
    if (!m_closeButton) {
        m_closeButton = new CYButton(this);
        m_closeButton->setObjectName(QStringLiteral("closeButton"));
        m_closeButton->setImage(QStringLiteral("_but_close.png"), 3);
        m_closeButton->setTip(QStringLiteral("关闭"));
        connect(m_closeButton, &CYButton::clicked, this, &QDialog::reject);
        placeCloseButton();
    }
    return m_closeButton;
}

CYButton* CYUiEntity::addTextButton(const QString& text) {
    auto* button = new CYButton(this);
    button->setText(text);
    button->setImage(QStringLiteral("button.png"), 4, true);
    button->setTextColors(QColor(255, 255, 255), QColor(230, 238, 245));
    return button;
}

void CYUiEntity::placeCloseButton() {
    if (!m_closeButton) return;
    const QSize button = m_closeButton->sizeHint();
    // Right-aligned 4 px from the right and top edges; a window 400 wide with a 30 px button puts
    // it at x 366.
    m_closeButton->setGeometry(width() - button.width() - 4, 4, button.width(), button.height());
}

// The corner image holds four quarters; a 20 x 20 image gives 10 x 10 quarters, the top-left one
// drawn at (0, 0) and the bottom-right one at (width - 10, height - 10).
void CYUiEntity::drawCorners(QPainter& painter, const QPixmap& corner) const {
    if (corner.isNull()) return;
    const int cw = corner.width() / 2;
    const int ch = corner.height() / 2;
    const int right = width() - cw;
    const int bottom = height() - ch;
    painter.drawPixmap(0, 0, corner, 0, 0, cw, ch);
    painter.drawPixmap(right, 0, corner, cw, 0, cw, ch);
    painter.drawPixmap(0, bottom, corner, 0, ch, cw, ch);
    painter.drawPixmap(right, bottom, corner, cw, ch, cw, ch);
}

void CYUiEntity::done(int result) {
    // m_skinLoaded going false is what makes showEvent() reload the images if the dialog is shown
    // again.
    freeSkinImages();
    m_skinLoaded = false;
    QDialog::done(result);
}

void CYUiEntity::paintEvent(QPaintEvent*) {
    const qreal ratio = devicePixelRatioF();
    // Sized in device pixels and tagged with the ratio, so painting below uses logical
    // coordinates; 800 x 600 at ratio 1.5 gives a 1200 x 900 pixmap, reallocated only when that
    // size changes.
    const QSize pixels = size() * ratio;
    if (m_buffer.size() != pixels) {
        m_buffer = QPixmap(pixels);
        m_buffer.setDevicePixelRatio(ratio);
    }
    {
        QPainter buffer(&m_buffer);
        buffer.fillRect(rect(), backgroundColor());
        buffer.setPen(borderColor());
        // Shrinking the rectangle by one keeps the 1-pixel outline on the last row and column
        // inside the buffer.
        buffer.drawRect(rect().adjusted(0, 0, -1, -1));
        // Only ordinary dialogs get the caption bar here; other modes draw their own header in
        // drawExtras().
        if (m_mode == Mode::Dialog) {
            if (!m_navLogo.isNull()) buffer.drawPixmap(1, 1, m_navLogo);
            if (!m_navBackground.isNull())
                buffer.drawPixmap(
                    QRect(50, 1, std::max(0, width() - 1 - 50), m_navBackground.height()),
                    m_navBackground);
            drawCorners(buffer, m_corner);
            buffer.setFont(SkinFont(12));
            buffer.setPen(Qt::white);
            buffer.drawText(QRect(36, 6, std::max(0, width() - 80), 20),
                            Qt::AlignLeft | Qt::AlignTop, m_caption);
        }
        // Called last so the subclass draws over the frame.
        drawExtras(buffer);
    }
    QPainter screen(this);
    screen.drawPixmap(0, 0, m_buffer);
}

void CYUiEntity::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Before setupSkin() there is no shape or layout to update.
    if (!m_skinSet) return;
    applyShape();
    placeCloseButton();
    layoutSkinControls();
    update();
}

void CYUiEntity::showEvent(QShowEvent* event) {
    if (m_skinSet && !m_skinLoaded) {
        loadSkinImages();
        m_skinLoaded = true;
    }
    QDialog::showEvent(event);
}

void CYUiEntity::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    // SkinWindowRegion() takes the maximised state, so maximising or restoring changes the shape
    // and layout.
    if (event->type() == QEvent::WindowStateChange && m_skinSet) {
        applyShape();
        layoutSkinControls();
        update();
    }
}

void CYUiEntity::applyShape() {
    const QRegion shape = SkinWindowRegion(size(), isMaximized());
    // An unchanged shape is not set again, so most resizes skip setMask().
    if (shape == m_shape) return;
    m_shape = shape;
    // Headless platforms cannot shape a window and would only complain.
    static const bool shapeable = QGuiApplication::platformName() != QLatin1String("offscreen") &&
                                  QGuiApplication::platformName() != QLatin1String("minimal");
    if (shapeable) setMask(shape);
}

void CYUiEntity::centreWindow() {
    // A child page is placed by the window it sits in.
    if (isChildPage()) return;
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    QRect area;
    // Centred over the owning top-level window when that is visible, else over the screen's free
    // area; area (0, 0, 1920 x 1040) and a window of 800 x 600 give (560, 220).
    if (owner && owner->isVisible())
        area = owner->geometry();
    else if (const QScreen* shown = screen() ? screen() : QGuiApplication::primaryScreen())
        area = shown->availableGeometry();
    // No screen and no owner leave an empty area, and the window stays put.
    if (area.isEmpty()) return;
    move(area.x() + (area.width() - width()) / 2, area.y() + (area.height() - height()) / 2);
}

void CYUiEntity::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
    const QPoint global = event->globalPosition().toPoint();
    const HitCode code = hitTest(global);
    if (code == HitCode::Client) return QDialog::mousePressEvent(event);
    // A maximised window stays where it is; a frame press that means nothing does nothing.
    if (isMaximized() || code == HitCode::Nowhere) return;

    QWindow* handle = windowHandle();
    if (code == HitCode::Caption) {
        // When the platform takes over the move, no mouse-move handling is needed; otherwise the
        // manual drag below is set up.
        if (handle && handle->startSystemMove()) return;
        m_drag = Drag::Move;
    } else {
        if (handle && handle->startSystemResize(EdgesOf(code))) return;
        m_drag = Drag::Resize;
    }
    // Each move is computed from this press point and starting geometry rather than from the last
    // move, so errors do not add up.
    m_dragCode = code;
    m_dragStart = global;
    m_dragGeometry = geometry();
}

void CYUiEntity::mouseMoveEvent(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    if (m_drag != Drag::None && (event->buttons() & Qt::LeftButton)) {
        const QPoint delta = global - m_dragStart;
        // Pressing at (100, 100) on a window at (50, 40) and moving to (130, 90) gives delta (30,
        // -10) and a window at (80, 30); resizing lets ResizedGeometry() keep the minimum size.
        if (m_drag == Drag::Move)
            move(m_dragGeometry.topLeft() + delta);
        else
            setGeometry(ResizedGeometry(m_dragGeometry, m_dragCode, delta, minimumSize()));
        return;
    }
    // The resize cursor follows the edge under the pointer only while the window can be resized
    // and is not maximised.
    if (isResizable() && !isMaximized())
        setCursor(CursorFor(hitTest(global)));
    else
        setCursor(Qt::ArrowCursor);
    QDialog::mouseMoveEvent(event);
}

void CYUiEntity::mouseReleaseEvent(QMouseEvent* event) {
    // Any button release ends a manual drag.
    m_drag = Drag::None;
    QDialog::mouseReleaseEvent(event);
}

void CYUiEntity::mouseDoubleClickEvent(QMouseEvent* event) {
    // Double-clicking the caption of a resizable window toggles maximised; other double-clicks go
    // to QDialog.
    if (event->button() == Qt::LeftButton && isResizable() &&
        hitTest(event->globalPosition().toPoint()) == HitCode::Caption) {
        toggleMaximised();
        return;
    }
    QDialog::mouseDoubleClickEvent(event);
}

}  // namespace velquist::ui

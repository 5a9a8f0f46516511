/*
 * Builds a virtual report list on QTableView. CMyReportControl owns a CReportModel, a
 * MyReportHeader and a CReportItemDelegate, and passes row counts, ticks, locks, icons and colour
 * rules on to the model's state. The delegate paints each cell straight from the model, adding a
 * tick box and row icon in Check columns and a rise or fall triangle after values that moved.
 * Mouse handling takes the place of the table's own selection: presses record the pressed row and
 * the anchor, moves over other rows tick a dragged range, and releases apply the click, Shift and
 * Ctrl rules before emitting link and tick signals. The header paints a tick box in its first
 * section and turns clicks on sortable columns into sort requests with alternating direction.
 */
#include "ui/common/report_control.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionHeader>
#include <algorithm>

#include "ui/common/qt_text.h"
#include "ui/skin/skin.h"

namespace velquist::ui {

namespace {

constexpr int kRowHeight = 22;
constexpr int kTickBoxSize = 13;
constexpr int kCellPadding = 4;

// Kept as QImage, which needs no running application to be destroyed at exit.
const QImage& TickImage(bool ticked) {
    // Function-local statics load each skin image once, on first use; an image that cannot be
    // loaded stays null, which drawTickBox checks for.
    static const QImage unticked(SkinPath(QStringLiteral("unchecked.png")));
    static const QImage tickedImage(SkinPath(QStringLiteral("checked.png")));
    return ticked ? tickedImage : unticked;
}

}  // namespace

MyReportHeader::MyReportHeader(QWidget* parent) : QHeaderView(Qt::Horizontal, parent) {
    setSectionsClickable(true);
    setHighlightSections(false);
    setDefaultAlignment(Qt::AlignCenter);
    // Section clicks go to onSectionClicked, which keeps its own sort column and direction instead
    // of using the view's sorting.
    connect(this, &QHeaderView::sectionClicked, this, &MyReportHeader::onSectionClicked);
}

void MyReportHeader::setChecked(bool checked) {
    // Repaints only on a real change, so calling it with the current state after every tick update
    // costs nothing.
    if (m_checked == checked) return;
    m_checked = checked;
    viewport()->update();
}

QRect MyReportHeader::boxRect() const {
    // Returns an empty rect when there is no first section or it is hidden, so no press is taken
    // as a box press.
    if (count() == 0 || isSectionHidden(0)) return {};
    const int left = sectionViewportPosition(0);
    const QRect section(left, 0, sectionSize(0), height());
    // A QRect built from two points includes both corners, so the box is 41 by 21 pixels. A first
    // section 30 pixels wide at x=0 cuts it to x 5..29.
    return QRect(QPoint(left + 5, 0), QPoint(left + 45, 20)).intersected(section);
}

void MyReportHeader::paintSection(QPainter* painter, const QRect& rect, int logicalIndex) const {
    if (logicalIndex != 0) {
        QHeaderView::paintSection(painter, rect, logicalIndex);
        return;
    }
    // The first section carries the box; its caption moves right of it.
    QStyleOptionHeaderV2 option;
    // The first call fills the header-wide fields and the second adds this section's own state.
    initStyleOption(&option);
    initStyleOptionForIndex(&option, logicalIndex);
    option.rect = rect;
    painter->save();
    // The style restores the clip it found; an unclipped painter would come back clipped empty.
    painter->setClipRect(rect);
    style()->drawControl(QStyle::CE_HeaderSection, &option, painter, this);
    // Centres the box within the top 20 pixels at most: a 24-pixel header gives top+3. The max
    // keeps the box from rising above a section shorter than 13 pixels.
    const int top = rect.top() + (std::min(rect.height(), 20) - kTickBoxSize) / 2;
    CReportItemDelegate::drawTickBox(
        painter, QRect(rect.left() + 7, std::max(top, rect.top()), kTickBoxSize, kTickBoxSize),
        m_checked);
    // The caption starts 5 pixels after the box (25 pixels into the section) and stops 2 pixels
    // short of its right edge. With no model it stays empty.
    const QString caption = model() ? model()->headerData(0, Qt::Horizontal).toString() : QString();
    painter->setPen(palette().color(QPalette::ButtonText));
    painter->drawText(rect.adjusted(7 + kTickBoxSize + 5, 0, -2, 0),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, caption);
    painter->restore();
}

void MyReportHeader::mousePressEvent(QMouseEvent* event) {
    // A left press inside the box is taken here and not passed on, so it starts no section click;
    // the release decides what happens.
    if (event->button() == Qt::LeftButton && boxRect().contains(event->position().toPoint())) {
        m_boxPressed = true;
        event->accept();
        return;
    }
    QHeaderView::mousePressEvent(event);
}

void MyReportHeader::mouseReleaseEvent(QMouseEvent* event) {
    // The box toggles only when both press and release fall inside it, so a press dragged off the
    // box is swallowed without a change. Other releases reach the base class, which keeps section
    // clicks working.
    if (m_boxPressed && event->button() == Qt::LeftButton) {
        m_boxPressed = false;
        if (boxRect().contains(event->position().toPoint())) {
            m_checked = !m_checked;
            viewport()->update();
            emit checkBoxClicked(m_checked);
        }
        event->accept();
        return;
    }
    QHeaderView::mouseReleaseEvent(event);
}

void MyReportHeader::onSectionClicked(int logicalIndex) {
    // Ignores models other than CReportModel, out-of-range sections and columns not marked
    // sortable. Repeated clicks on one column alternate 2, 3, 2; a click on another column starts
    // again at 2.
    const auto* report = qobject_cast<const CReportModel*>(model());
    if (!report || logicalIndex < 0 || logicalIndex >= report->reportColumnCount() ||
        !report->column(logicalIndex).sortable)
        return;
    if (logicalIndex == m_sortColumn) {
        m_sortDirection = m_sortDirection == kFirstDirection ? kOtherDirection : kFirstDirection;
    } else {
        m_sortColumn = logicalIndex;
        m_sortDirection = kFirstDirection;
    }
    emit sortRequested(m_sortColumn, m_sortDirection);
}

CReportItemDelegate::CReportItemDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

void CReportItemDelegate::setIconImage(int index, const QImage& image) {
    // Indices outside 1..kMaxIcons are ignored. Slot 0 is never filled, so icon index 0 draws
    // nothing.
    if (index < 1 || index > kMaxIcons) return;
    // ARGB32 stores one QRgb per pixel, so each scanline can be walked as QRgb and the pixels
    // given an alpha channel.
    QImage keyed = image.convertToFormat(QImage::Format_ARGB32);
    const QRgb red = qRgb(255, 0, 0);
    // Every pixel whose RGB is pure red becomes fully transparent, whatever its alpha; all other
    // pixels are left as they are.
    for (int y = 0; y < keyed.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(keyed.scanLine(y));
        for (int x = 0; x < keyed.width(); ++x)
            if ((line[x] & 0x00ffffff) == (red & 0x00ffffff)) line[x] = 0;
    }
    m_icons[static_cast<std::size_t>(index)] = QPixmap::fromImage(keyed);
}

void CReportItemDelegate::drawTickBox(QPainter* painter, const QRect& area, bool ticked) {
    const QImage& image = TickImage(ticked);
    if (!image.isNull()) {
        // The skin image is drawn at its own size, left-aligned and centred vertically in the
        // area, not scaled to fit it.
        const QPoint at(area.left(), area.center().y() - image.height() / 2);
        painter->drawImage(at, image);
        return;
    }
    // Without the skin images the box is still visible and tells both states apart.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(QPen(QColor(120, 128, 150), 1));
    painter->setBrush(Qt::white);
    // Insetting by half a pixel puts the 1-pixel pen on whole pixels, so the border stays sharp.
    painter->drawRect(QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5));
    if (ticked) {
        painter->setPen(QPen(QColor(40, 100, 200), 2));
        const QRectF r(area);
        // The check stroke runs from the left middle down to 42% of the width near the bottom,
        // then up to the top right.
        painter->drawPolyline(QPolygonF({QPointF(r.left() + 3, r.center().y()),
                                         QPointF(r.left() + r.width() * 0.42, r.bottom() - 3),
                                         QPointF(r.right() - 2.5, r.top() + 3)}));
    }
    painter->restore();
}

// The model is cast without a check, so this delegate may only paint indices of a CReportModel;
// CMyReportControl sets it up that way.
void CReportItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    // Reads the model directly: the roles would box every value into a QVariant per cell.
    const auto* model = static_cast<const CReportModel*>(index.model());
    const int row = index.row();
    const int column = index.column();
    const bool ticked = model->ticks().isTicked(row);
    const ReportColumn& columnInfo = model->column(column);
    const QString text = model->textAt(row, column);

    painter->save();
    // A ticked row gets the model's ticked background in every cell; other rows are white.
    painter->fillRect(option.rect, ticked ? CReportModel::tickedBackground() : QColor(Qt::white));
    QRect textRect = option.rect.adjusted(kCellPadding, 0, -kCellPadding, 0);
    // In Check columns the text starts 6 pixels after the box and, when the row's icon slot holds
    // an image, 3 pixels after that icon.
    if (columnInfo.kind == ReportColumnKind::Check) {
        const QRect box(textRect.left(), option.rect.center().y() - kTickBoxSize / 2, kTickBoxSize,
                        kTickBoxSize);
        drawTickBox(painter, box, ticked);
        textRect.setLeft(box.right() + 6);
        const int icon = model->ticks().iconIndex(row);
        if (icon > 0 && icon <= kMaxIcons) {
            const QPixmap& pixmap = m_icons[static_cast<std::size_t>(icon)];
            if (!pixmap.isNull()) {
                painter->drawPixmap(textRect.left(), option.rect.center().y() - pixmap.height() / 2,
                                    pixmap);
                textRect.setLeft(textRect.left() + pixmap.width() + 3);
            }
        }
    }
    const QFont& font = model->fontFor(column);
    painter->setFont(font);
    painter->setPen(model->textColorAt(row, column, text));
    // Empty cells never show a mark, whatever the source reports.
    const int move = text.isEmpty() ? 0 : model->moveAt(row, column);
    // A mark keeps its room at the end of the cell, so a long text gives way to it.
    QRect drawnRect = textRect;
    // Example: a 100-pixel text rect gives up 9 + 4 pixels, leaving 87 for the text.
    if (move != 0) drawnRect.setRight(drawnRect.right() - kMarkWidth - kMarkGap);
    // Eliding lays the text out once more, so it is skipped for texts that surely fit.
    const QFontMetrics metrics(font);
    // Length times the widest glyph is an upper bound on the text's width, and qint64 keeps the
    // product from overflowing. Example: 5 characters with maxWidth 15 give 75, which is at most
    // 87, so the text is drawn without eliding.
    const bool fits = static_cast<qint64>(text.size()) * metrics.maxWidth() <= drawnRect.width();
    const QString shown = fits ? text : metrics.elidedText(text, Qt::ElideRight, drawnRect.width());
    painter->drawText(drawnRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    if (move != 0) {
        // The mark is placed 4 pixels after the end of the drawn text but starts no later than the
        // reserved strip, so it always stays inside the cell.
        const int left =
            std::min(drawnRect.left() + metrics.horizontalAdvance(shown), drawnRect.right()) +
            kMarkGap;
        drawMoveMark(painter, QRect(left, option.rect.top(), kMarkWidth, option.rect.height()),
                     move > 0);
    }
    painter->restore();
}

void CReportItemDelegate::drawMoveMark(QPainter* painter, const QRect& area, bool up) {
    // A filled triangle rather than a glyph: it looks the same in every font.
    const qreal half = kMarkWidth / 2.0;
    const qreal height = kMarkWidth * 0.85;
    const QPointF centre(area.left() + half, area.center().y() + 0.5);
    const qreal tip = up ? centre.y() - height / 2 : centre.y() + height / 2;
    const qreal base = up ? centre.y() + height / 2 : centre.y() - height / 2;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(up ? kRiseColor : kFallColor);
    painter->drawPolygon(QPolygonF({QPointF(centre.x(), tip), QPointF(area.left(), base),
                                    QPointF(area.left() + kMarkWidth, base)}));
    painter->restore();
}

// Model, header and delegate are created as children of the list, so Qt's parent ownership deletes
// them with it.
CMyReportControl::CMyReportControl(QWidget* parent)
    : QTableView(parent),
      m_model(new CReportModel(this)),
      m_header(new MyReportHeader(this)),
      m_delegate(new CReportItemDelegate(this)),
      m_emptyText(QStringLiteral("您暂未选择关键词")) {
    setHorizontalHeader(m_header);
    setModel(m_model);
    setItemDelegate(m_delegate);
    // Selection and editing are switched off because ticks stand in for selection. Mouse tracking
    // lets mouseMoveEvent switch the link cursor without a button held.
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setWordWrap(false);
    setMouseTracking(true);
    setGridStyle(Qt::SolidLine);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    m_header->setStretchLastSection(false);
    connect(m_header, &MyReportHeader::sortRequested, this, &CMyReportControl::sortRequested);
    connect(m_header, &MyReportHeader::checkBoxClicked, this,
            &CMyReportControl::headerCheckToggled);
}

// Also clears the anchor, pressed and drag state, since those row numbers pointed into rows that
// are gone.
void CMyReportControl::resetReport() {
    m_model->resetReport();
    m_header->setChecked(false);
    m_anchorRow = m_pressedRow = m_pressedColumn = -1;
    m_buttonHeld = m_dragged = false;
}

int CMyReportControl::addReportColumn(const QString& header, int width, bool sortable,
                                      ReportColumnKind kind) {
    // The model returns the new column's index (the old column count); the width is set
    // afterwards, once the view has that section.
    const int index = m_model->addColumn(ReportColumn{header, width, sortable, kind});
    setColumnWidth(index, width);
    return index;
}

void CMyReportControl::setRows(int rowCount) {
    m_model->setRows(rowCount);
    m_header->setChecked(false);
    m_anchorRow = m_pressedRow = m_pressedColumn = -1;
    m_buttonHeld = m_dragged = false;
}

void CMyReportControl::setRowTicked(int row, bool ticked) {
    // Only a real change repaints the row, but the header box is checked again either way.
    if (m_model->ticks().setTicked(row, ticked)) refreshRow(row);
    updateHeaderBox();
}

void CMyReportControl::tickAll() {
    m_model->ticks().tickAll();
    // Sets the header box directly instead of asking allTicked, and repaints the whole viewport
    // because any row may have changed.
    m_header->setChecked(true);
    viewport()->update();
}

void CMyReportControl::untickAll() {
    m_model->ticks().untickAll();
    m_header->setChecked(false);
    viewport()->update();
}

void CMyReportControl::setRowLocked(int row, bool locked) {
    // Locking a row also unticks it. The row is redrawn and the header box recomputed, because a
    // locked row no longer counts against all-ticked.
    m_model->ticks().setLocked(row, locked);
    refreshRow(row);
    updateHeaderBox();
}

void CMyReportControl::setRowIcon(int row, int index) {
    // The index is stored as given; the delegate draws only indices 1..kMaxIcons whose slot holds
    // an image.
    m_model->ticks().setIconIndex(row, index);
    refreshRow(row);
}

void CMyReportControl::setIconImage(int index, const QImage& image) {
    m_delegate->setIconImage(index, image);
    // Icons, colour rules, column colours and the empty text are not row data, so these setters
    // repaint the whole viewport instead of refreshing rows.
    viewport()->update();
}

void CMyReportControl::addColorRule(const QString& text, const QColor& color, bool exact) {
    m_model->colors().addRule(text, color, exact);
    viewport()->update();
}

void CMyReportControl::setColumnColor(int column, const QColor& color) {
    m_model->colors().setColumnColor(column, color);
    viewport()->update();
}

void CMyReportControl::setEmptyText(const QString& text) {
    m_emptyText = text;
    viewport()->update();
}

void CMyReportControl::syncSiteColumns(int firstSiteColumn,
                                       const std::vector<PromotionSite>& sites) {
    // First pass: a site counts as present when any column from firstSiteColumn on has its address
    // as header; otherwise a sortable Text column 180 pixels wide is appended.
    for (const PromotionSite& site : sites) {
        const QString address = Q(site.url);
        bool present = false;
        for (int column = firstSiteColumn; column < m_model->reportColumnCount(); ++column)
            present = present || m_model->column(column).header == address;
        if (!present) addReportColumn(address, kSiteColumnWidth, true);
    }
    // Second pass: a column is shown only if some site with selected != 0 has its address, so
    // columns matching no site are hidden too. Example: site a selected and site b not leave a
    // shown and b hidden.
    for (int column = firstSiteColumn; column < m_model->reportColumnCount(); ++column) {
        const QString& header = m_model->column(column).header;
        const bool enabled =
            std::any_of(sites.begin(), sites.end(), [&header](const PromotionSite& site) {
                return site.selected != 0 && Q(site.url) == header;
            });
        setColumnHidden(column, !enabled);
    }
}

// Adds the horizontal scroll to the viewport x, so the tick-area and anchor limits are measured
// from the table's left edge, not the visible one.
int CMyReportControl::contentX(const QMouseEvent* event) const {
    // The tick area belongs to the first column, so it scrolls with it.
    return qRound(event->position().x()) + horizontalOffset();
}

void CMyReportControl::leftPress(const QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const int row = rowAt(pos.y());
    m_dragged = false;
    // Only a press on a row arms the drag and click handling; a press below the last row clears
    // the pressed row and column.
    m_buttonHeld = row >= 0;
    m_pressedRow = row;
    m_pressedColumn = row >= 0 ? columnAt(pos.x()) : -1;
    const auto modifiers = event->modifiers();
    // A plain press right of x 16 moves the Shift anchor. Shift or Ctrl presses keep the old
    // anchor, so a following Shift-click extends from it.
    if (row >= 0 && !(modifiers & (Qt::ShiftModifier | Qt::ControlModifier)) &&
        contentX(event) > kAnchorMinX)
        m_anchorRow = row;
}

void CMyReportControl::mousePressEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    switch (event->button()) {
        // Left presses never reach QTableView, so the view's current-index and selection handling
        // does not run; focus is taken here instead.
        case Qt::LeftButton:
            setFocus(Qt::MouseFocusReason);
            leftPress(event);
            event->accept();
            return;
        case Qt::RightButton:
            // Row and column are -1 outside cells; the position is sent in global screen
            // coordinates.
            emit rightClicked(rowAt(pos.y()), columnAt(pos.x()), event->globalPosition().toPoint());
            event->accept();
            return;
        default:
            QTableView::mousePressEvent(event);
    }
}

void CMyReportControl::mouseMoveEvent(QMouseEvent* event) {
    const QPoint pos = event->position().toPoint();
    const int row = rowAt(pos.y());
    const int column = columnAt(pos.x());
    // The pointing-hand cursor shows over any cell of a Link column; elsewhere the viewport cursor
    // is reset.
    const bool overLink =
        row >= 0 && column >= 0 && m_model->column(column).kind == ReportColumnKind::Link;
    if (overLink)
        viewport()->setCursor(Qt::PointingHandCursor);
    else
        viewport()->unsetCursor();

    const auto modifiers = event->modifiers();
    // A drag ticks only when a press on a row is still held with the left button, the pointer is
    // right of the tick area and over a row, and neither Shift nor Ctrl is down.
    if (!m_buttonHeld || !(event->buttons() & Qt::LeftButton) || contentX(event) <= kTickAreaMaxX ||
        (modifiers & (Qt::ShiftModifier | Qt::ControlModifier)) || row < 0)
        return;
    // A drag starts once the pointer reaches another row, so a shaky click stays a click.
    if (!m_dragged && row == m_pressedRow) return;
    m_dragged = true;
    // Ticks exactly the rows between the pressed row and the current one, in either direction, and
    // unticks all others; locked rows stay unticked. ticksChanged runs on every move over another
    // row, even when nothing changed.
    if (m_model->ticks().tickOnlyRange(m_pressedRow, row)) viewport()->update();
    ticksChanged();
}

void CMyReportControl::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QTableView::mouseReleaseEvent(event);
        return;
    }
    event->accept();
    const bool held = m_buttonHeld;
    const bool dragged = m_dragged;
    // The held and dragged flags are cleared before any early return, so the next press starts
    // fresh. A release that ends a drag changes nothing more.
    m_buttonHeld = false;
    m_dragged = false;
    if (!held || dragged) return;

    const QPoint pos = event->position().toPoint();
    const int row = rowAt(pos.y());
    if (row < 0) return;
    const int column = columnAt(pos.x());
    const auto modifiers = event->modifiers();
    CReportTickState& ticks = m_model->ticks();
    // Shift ticks only the range from the anchor (or this row if there is none) to this row. A
    // plain click right of x 50 ticks this row alone. Ctrl, or a click in the tick area, toggles
    // this row and keeps the others. Example: with anchor 2, a Shift-click on row 6 leaves rows
    // 2..6 ticked.
    if (modifiers & Qt::ShiftModifier)
        ticks.tickOnlyRange(m_anchorRow >= 0 ? m_anchorRow : row, row);
    else if (!(modifiers & Qt::ControlModifier) && contentX(event) > kTickAreaMaxX)
        ticks.tickOnlyRange(row, row);
    else
        ticks.toggle(row);
    // Repaints and signals after every click, even when the tick state did not change.
    viewport()->update();
    ticksChanged();

    // A link counts as clicked only when press and release fall on the same cell, and the tick
    // rules above have already been applied to that row.
    if (column >= 0 && row == m_pressedRow && column == m_pressedColumn &&
        m_model->column(column).kind == ReportColumnKind::Link) {
        m_model->markLinkVisited(row, column);
        emit linkClicked(row, column);
    }
}

void CMyReportControl::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QTableView::mouseDoubleClickEvent(event);
        return;
    }
    // The second press of a double click counts as a press, so its release follows the
    // click rules like the first one.
    leftPress(event);
    const QPoint pos = event->position().toPoint();
    const int row = rowAt(pos.y());
    const int column = columnAt(pos.x());
    // A double click on a cell is consumed and reported; anywhere else QTableView handles it.
    if (row >= 0 && column >= 0) {
        event->accept();
        emit cellDoubleClicked(row, column);
        return;
    }
    QTableView::mouseDoubleClickEvent(event);
}

void CMyReportControl::paintEvent(QPaintEvent* event) {
    QTableView::paintEvent(event);
    // The empty text is drawn over the normal paint only when there are no rows and the text is
    // not empty, centred 20 pixels below the top.
    if (m_model->reportRowCount() != 0 || m_emptyText.isEmpty()) return;
    QPainter painter(viewport());
    painter.setPen(QColor(120, 120, 120));
    painter.drawText(viewport()->rect().adjusted(0, 20, 0, 0), Qt::AlignHCenter | Qt::AlignTop,
                     m_emptyText);
}

// Shared end of every mouse change to the ticks: the header box is refreshed from allTicked, then
// the page is told.
void CMyReportControl::ticksChanged() {
    updateHeaderBox();
    emit ticksChangedByMouse();
}

void CMyReportControl::updateHeaderBox() { m_header->setChecked(m_model->ticks().allTicked()); }

}  // namespace velquist::ui

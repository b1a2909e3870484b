/*
 * Lays out rows from geometry cached per section and keeps cells just for those near the viewport.
 * reloadData asks the data source and delegate for counts, titles and heights, builds the headers
 * and sizes the content; layoutRows then compares the cached frames with the scroll position,
 * recycles cells that left and requests cells for rows that came in. Scrolling, resizing and edit
 * changes run layoutRows again, while new counts or heights need reloadData. Mouse events of the
 * cells come through the event filter, which turns a press and release without much movement into
 * a tap on the row.
 */
#include "platform/ui/TableView.h"

#include "platform/ui/Graphics.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace platform {

namespace {
constexpr int kAccessoryWidth = 40;
constexpr int kDeleteWidth = 76;
constexpr double kDefaultHeaderHeight = 22;
} // namespace

// --- cell -----------------------------------------------------------------------------------------------------
TableViewCell::TableViewCell(const QString& reuseIdentifier, QWidget* parent)
    : QWidget(parent), m_reuseIdentifier(reuseIdentifier) {
    m_textLabel = new QLabel(this);
    m_textLabel->setObjectName(QStringLiteral("textLabel"));
    // Mouse events pass through the label to the cell, where the table's event filter sees them.
    m_textLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_textLabel->setStyleSheet(QStringLiteral("color: #ececec; background: transparent;"));
    m_textLabel->setFont(fontNamed(QStringLiteral("Helvetica"), 16));
}

void TableViewCell::setAccessoryType(CellAccessory accessory) {
    m_accessory = accessory;
    layoutSubviews();
    update();
}

void TableViewCell::setSelected(bool selected, bool) {
    m_selected = selected;
    update();
}

void TableViewCell::setEditing(bool editing, bool) {
    m_editing = editing;
    layoutSubviews();
    update();
}

void TableViewCell::resizeEvent(QResizeEvent*) {
    layoutSubviews();
}

void TableViewCell::layoutSubviews() {
    int right = m_accessory == CellAccessory::None ? 0 : kAccessoryWidth;
    // The accessory and the delete button share the right edge, so the wider one counts, not the
    // sum: an editing cell 320 wide with a checkmark leaves the label 320 - 15 - 76 = 229.
    if (m_editing) right = std::max(right, kDeleteWidth);
    m_textLabel->setGeometry(15, 0, std::max(0, width() - 15 - right), height());
}

void TableViewCell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (m_selected && m_selectionStyle != CellSelectionStyle::None) p.fillRect(rect(), QColor(224, 67, 58, 90));
    p.setRenderHint(QPainter::Antialiasing);
    // The centre of the accessory strip: a cell 320 wide puts the mark around x 300.
    const int cx = width() - kAccessoryWidth / 2, cy = height() / 2;
    if (m_accessory == CellAccessory::Checkmark) {
        p.setPen(QPen(QColor(224, 67, 58), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF() << QPointF(cx - 7, cy) << QPointF(cx - 2, cy + 5) << QPointF(cx + 7, cy - 5));
    } else if (m_accessory == CellAccessory::DisclosureIndicator) {
        p.setPen(QPen(QColor(160, 160, 164), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF() << QPointF(cx - 3, cy - 6) << QPointF(cx + 3, cy) << QPointF(cx - 3, cy + 6));
    }
}

// --- table ----------------------------------------------------------------------------------------------------
double TableView::Section::height() const {
    return headerHeight + (rowTops.isEmpty() ? 0 : rowTops.last() + heights.last());
}

int TableView::Section::rowAt(double y) const {
    // upper_bound finds the first row starting below y, and the one before it is the answer. With
    // tops 0, 44, 88, a header of 22 and the section at 0, y 70 becomes 48, which gives row 1. A y
    // past the end gives the last row, and a section without rows gives 0, so callers still check
    // the index against the row count.
    const auto after = std::upper_bound(rowTops.begin(), rowTops.end(), y - top - headerHeight);
    return static_cast<int>(std::max<qsizetype>(0, after - rowTops.begin() - 1));
}

TableView::TableView(QWidget* parent) : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The table sets the content's size itself from the summed heights, so the scroll area must
    // not stretch it to the viewport.
    setWidgetResizable(false);
    m_content = new QWidget;
    m_content->setObjectName(QStringLiteral("tableContent"));
    m_content->installEventFilter(this);
    m_content->setAttribute(Qt::WA_StyledBackground, false);
    setWidget(m_content);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    // A plain dark bar as wide as the style's. The style's own draws its groove as lines the height of the list,
    // which the raster painter hands in slices to its thread pool and waits for, at every step of a scroll: on a
    // busy machine the window waited there longer than it painted.
    const int extent = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    verticalScrollBar()->setStyleSheet(
        QStringLiteral("QScrollBar:vertical { background: rgb(46,48,53); width: %1px; margin: 0; border: none; }"
                       "QScrollBar::handle:vertical { background: rgb(103,105,108); min-height: 30px; margin: 2px; }"
                       "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }"
                       "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
            .arg(extent));
}

TableView::~TableView() {
    // Cells waiting for reuse are still children of the content widget. Deleting them here
    // detaches them before the base class destroys the content along with the visible cells.
    for (auto& list : m_reuse)
        qDeleteAll(list);
}

// Answers from the counts cached by the last reloadData, without asking the data source; an
// unknown section has 0 rows.
int TableView::numberOfRows(int section) const {
    if (section < 0 || section >= m_sections.size()) return 0;
    return static_cast<int>(m_sections[section].heights.size());
}

double TableView::rowHeightFor(const IndexPath& indexPath) {
    double h = m_delegate ? m_delegate->heightForRow(this, indexPath) : -1;
    return h < 0 ? m_rowHeight : h;
}

void TableView::reloadData() {
    // Visible cells go to the reuse lists first, so that the layoutRows call at the end can hand
    // them out again through the data source.
    for (auto& [path, cell] : m_visible)
        recycle(cell);
    m_visible.clear();
    // Header views are deleted at each reload, so the delegate's viewForHeader has to supply a new
    // widget each time and not one it kept.
    qDeleteAll(m_headers);
    m_headers.clear();
    m_sections.clear();
    // The selection is dropped without telling the delegate, since the old path may name a
    // different row in the new data.
    if (m_selected.isValid()) m_selected = {-1, -1};
    if (!m_dataSource) {
        m_content->resize(viewport()->width(), 0);
        return;
    }
    int sections = std::max(0, m_dataSource->numberOfSections(this));
    double top = 0;
    for (int s = 0; s < sections; ++s) {
        Section sec;
        sec.title = m_dataSource->titleForHeader(this, s);
        double hh = m_delegate ? m_delegate->heightForHeader(this, s) : -1;
        // A height of 0 from the delegate hides the header even when the section has a title; just
        // a negative one falls back to the default.
        sec.headerHeight = hh >= 0 ? hh : (sec.title.isEmpty() ? 0 : kDefaultHeaderHeight);
        sec.top = top;
        int rows = std::max(0, m_dataSource->numberOfRows(this, s));
        double y = 0;
        for (int r = 0; r < rows; ++r) {
            double h = rowHeightFor({s, r});
            // Row tops count from below the header, so two rows of 44 store 0 and 44 whatever the
            // header's height is.
            sec.rowTops << y;
            sec.heights << h;
            y += h;
        }
        top += sec.height();
        m_sections << sec;
        if (sec.headerHeight > 0) {
            QWidget* header = m_delegate ? m_delegate->viewForHeader(this, s) : nullptr;
            if (!header) {
                auto* label = new QLabel(QStringLiteral("  ") + sec.title);
                label->setStyleSheet(
                    QStringLiteral("background-color: #2c2c2e; color: #c8c8cc; font-weight: bold; font-size: 13px;"));
                header = label;
            }
            header->setParent(m_content);
            header->setGeometry(0, static_cast<int>(sec.top), viewport()->width(),
                                static_cast<int>(std::ceil(sec.headerHeight)));
            header->show();
            m_headers << header;
        }
    }
    // All sections are in place before this resize, because a shorter content can move the scroll
    // position and so run layoutRows straight away.
    m_content->resize(viewport()->width(), static_cast<int>(std::ceil(top)));
    layoutRows();
}

// Hands out the cell recycled last under the identifier, deselected and then reset by its own
// prepareForReuse. It stays hidden until layoutRows gives it a frame and shows it.
TableViewCell* TableView::dequeueReusableCell(const QString& identifier) {
    auto it = m_reuse.find(identifier);
    if (it == m_reuse.end() || it->isEmpty()) return nullptr;
    TableViewCell* cell = it->takeLast();
    cell->setSelected(false, false);
    cell->prepareForReuse();
    return cell;
}

// Hides the cell and files it under its identifier. The caller must take it out of m_visible,
// otherwise one cell would stand for a row and be free for reuse at the same time.
void TableView::recycle(TableViewCell* cell) {
    cell->hide();
    if (cell->reuseIdentifier().isEmpty()) {
        // A cell without an identifier cannot be looked up again. It is deleted later, not at
        // once, because the recycling may come from a mouse event this very cell is still
        // handling.
        cell->deleteLater();
        return;
    }
    m_reuse[cell->reuseIdentifier()].append(cell);
}

TableViewCell* TableView::cellForRow(const IndexPath& indexPath) const {
    for (const auto& [path, cell] : m_visible)
        if (path == indexPath) return cell;
    return nullptr;
}

QList<TableViewCell*> TableView::visibleCells() const {
    QList<TableViewCell*> out;
    for (const auto& [path, cell] : m_visible)
        out << cell;
    return out;
}

// Gives an empty rectangle for a path outside the cached sections and rows, which callers use as
// their range check.
QRect TableView::rectForRow(const IndexPath& ip) const {
    if (ip.section < 0 || ip.section >= m_sections.size()) return {};
    const Section& s = m_sections[ip.section];
    if (ip.row < 0 || ip.row >= s.heights.size()) return {};
    double y = s.top + s.headerHeight + s.rowTops[ip.row];
    // Top and height are rounded separately, so neighbours can overlap by a pixel: with rows of
    // 44.5, row 1 covers 45 to 89 while row 2 starts at 89.
    return QRect(0, static_cast<int>(std::lround(y)), m_content->width(),
                 static_cast<int>(std::lround(s.heights[ip.row])));
}

IndexPath TableView::indexPathForRowAt(const QPoint& viewportPoint) const {
    const QPoint at(std::max(0, viewportPoint.x()), viewportPoint.y() + verticalScrollBar()->value());
    for (int s = 0; s < m_sections.size(); ++s) {
        const Section& sec = m_sections[s];
        // Starting one row early respects the rounded frames: with rows of 44.5 and no header, y
        // 89 gives rowAt 2, yet row 1's frame still contains it and wins.
        for (int r = std::max(0, sec.rowAt(at.y()) - 1); r < sec.heights.size(); ++r) {
            const QRect frame = rectForRow({s, r});
            if (frame.contains(at)) return {s, r};
            if (frame.top() > at.y()) break;
        }
    }
    return {-1, -1};
}

// Brings the cells in line with the scroll position: recycles those out of sight, then walks the
// rows in sight, creating missing cells and refreshing frames and delete buttons. It can be called
// at any time and repeatedly, as rows that already have a cell keep it.
void TableView::layoutRows() {
    // Cleared at the start so that this pass can schedule a follow-up of its own if it runs over
    // the budget.
    m_layoutPending = false;
    if (!m_dataSource) return;
    if (m_rowBudgetMs > 0 && !m_turnOpen) {
        m_turnOpen = true;
        m_placedThisTurn = false;
        m_turnClock.start();
        // The zero timer fires when control returns to the event loop, so further passes before
        // that share one clock.
        QTimer::singleShot(0, this, [this] { m_turnOpen = false; });
    }
    const int top = verticalScrollBar()->value();
    const QRect sight(0, top, viewport()->width(), viewport()->height());
    // Rows that left the sight go back for reuse.
    for (int i = static_cast<int>(m_visible.size()) - 1; i >= 0; --i) {
        if (!rectForRow(m_visible[i].first).intersects(sight)) {
            recycle(m_visible[i].second);
            m_visible.removeAt(i);
        }
    }
    for (int s = 0; s < m_sections.size(); ++s) {
        const Section& sec = m_sections[s];
        if (sec.top > sight.bottom() || sec.top + sec.height() < sight.top()) continue;
        // The rows in sight, from the first one that reaches into it (no walk over the rows above).
        // (One row before it too: rows are placed at rounded heights.)
        for (int r = std::max(0, sec.rowAt(sight.top()) - 1); r < sec.heights.size(); ++r) {
            IndexPath ip{s, r};
            QRect frame = rectForRow(ip);
            // Rows run downwards, so none further on in this section can be in sight; later
            // sections are skipped by the test above.
            if (frame.top() > sight.bottom()) break;
            if (!frame.intersects(sight)) continue;
            TableViewCell* cell = cellForRow(ip);
            if (!cell) {
                // Over the budget after a row placed: the rest wait for the next turn.
                if (m_placedThisTurn && m_rowBudgetMs > 0 && m_turnClock.nsecsElapsed() > m_rowBudgetMs * 1e6) {
                    if (!m_layoutPending) QTimer::singleShot(0, this, [this] { layoutRows(); });
                    m_layoutPending = true;
                    // Goes on instead of stopping, because rows further down may already have
                    // cells that need their frame and button updated.
                    continue;
                }
                cell = m_dataSource->cellForRow(this, ip);
                // A row without a cell is left out of m_visible, so the next pass asks for it
                // again.
                if (!cell) continue;
                m_placedThisTurn = true;
                cell->setParent(m_content);
                // A reused cell already has this filter; Qt does not install the same filter
                // twice, so each event still arrives once.
                cell->installEventFilter(this);
                cell->setEditing(m_editing && m_dataSource->canEditRow(this, ip), false);
                cell->setSelected(ip == m_selected, false);
                // Recorded before the delegate is told, so that cellForRow finds the cell from
                // inside willDisplayCell.
                m_visible.append({ip, cell});
                if (m_delegate) m_delegate->willDisplayCell(this, cell, ip);
            }
            cell->setGeometry(frame);
            cell->show();
            // The delete button of an editable row.
            auto* del = cell->findChild<QPushButton*>(QStringLiteral("deleteButton"), Qt::FindDirectChildrenOnly);
            bool editable = m_editing && m_dataSource->canEditRow(this, ip);
            if (editable && !del) {
                del = new QPushButton(tr("Delete"), cell);
                del->setObjectName(QStringLiteral("deleteButton"));
                del->setStyleSheet(QStringLiteral(
                    "QPushButton { background-color: #e0433a; color: white; border: none; font-weight: bold; }"));
                connect(del, &QPushButton::clicked, this, [this, cell] {
                    // The row is looked up at the click, since the cell may have been reused for
                    // another row after the button was made.
                    for (const auto& [path, c] : m_visible) {
                        if (c == cell) {
                            // Copied because the data source may reload the table while
                            // committing, which clears m_visible and would leave a reference
                            // dangling. The loop is left right after for the same reason.
                            IndexPath where = path;
                            CellEditingStyle style =
                                m_delegate ? m_delegate->editingStyleForRow(this, where) : CellEditingStyle::Delete;
                            m_dataSource->commitEditingStyle(this, style, where);
                            return;
                        }
                    }
                });
            }
            if (del) {
                del->setVisible(editable);
                del->setGeometry(cell->width() - kDeleteWidth, 0, kDeleteWidth, cell->height());
                del->raise();
            }
        }
    }
}

void TableView::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    m_content->resize(viewport()->width(), m_content->height());
    for (QWidget* h : m_headers)
        h->resize(viewport()->width(), h->height());
    layoutRows();
}

void TableView::scrollContentsBy(int dx, int dy) {
    // The base class moves the content first; the rows are then filled in for the new position.
    QScrollArea::scrollContentsBy(dx, dy);
    layoutRows();
}

// Scrolls as little as needed: a row above the top edge is aligned to it, one below the bottom
// edge to that. In a viewport 400 high at offset 0, a row covering 440 to 483 sets the offset to
// 84, so 483 is the last pixel shown.
void TableView::scrollToRow(const IndexPath& indexPath, bool) {
    QRect r = rectForRow(indexPath);
    if (r.isNull()) return;
    if (r.top() < verticalScrollBar()->value())
        verticalScrollBar()->setValue(r.top());
    else if (r.bottom() > verticalScrollBar()->value() + viewport()->height())
        verticalScrollBar()->setValue(r.bottom() - viewport()->height() + 1);
    layoutRows();
}

QSize TableView::contentSize() const {
    return m_content->size();
}
QPoint TableView::contentOffset() const {
    return QPoint(0, verticalScrollBar()->value());
}

void TableView::setContentOffset(const QPoint& offset) {
    verticalScrollBar()->setValue(offset.y());
    layoutRows();
}

// Moves the highlight without telling the delegate; tapRow does that. The path is kept even if its
// row has no cell now, and layoutRows applies it when the cell appears.
void TableView::selectRow(const IndexPath& indexPath, bool animated) {
    if (TableViewCell* old = cellForRow(m_selected)) old->setSelected(false, animated);
    m_selected = indexPath;
    if (TableViewCell* cell = cellForRow(indexPath)) cell->setSelected(true, animated);
}

void TableView::deselectRow(const IndexPath& indexPath, bool animated) {
    if (TableViewCell* cell = cellForRow(indexPath)) cell->setSelected(false, animated);
    // Deselecting some other row leaves the remembered selection alone.
    if (m_selected == indexPath) m_selected = {-1, -1};
}

void TableView::setEditing(bool editing, bool) {
    m_editing = editing;
    // Updates the cells already placed; rows that come into sight later take the mode from
    // m_editing in layoutRows, which also adds or hides the delete buttons.
    for (const auto& [path, cell] : m_visible)
        cell->setEditing(editing && m_dataSource && m_dataSource->canEditRow(this, path), false);
    layoutRows();
}

void TableView::tapRow(const IndexPath& indexPath) {
    // A path that matches no row is ignored, as its rectangle is null. A tap on the row already
    // selected still reaches the delegate.
    if (!m_allowsSelection || rectForRow(indexPath).isNull()) return;
    selectRow(indexPath);
    if (m_delegate) m_delegate->didSelectRow(this, indexPath);
}

bool TableView::eventFilter(QObject* watched, QEvent* event) {
    auto* cell = qobject_cast<TableViewCell*>(watched);
    if (!cell) return QScrollArea::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonPress) {
        // Global positions are compared, so content scrolling under a resting pointer does not
        // count as movement.
        m_pressPos = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        m_pressMoved = false;
    } else if (event->type() == QEvent::MouseMove) {
        QPoint now = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
        // The limit is on the sum of both axes: 6 across and 5 down make 11 and end the tap. The
        // flag stays set until the next press, even if the pointer returns.
        if ((now - m_pressPos).manhattanLength() > 10) m_pressMoved = true;
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton && !m_pressMoved && cell->rect().contains(e->position().toPoint())) {
            for (const auto& [path, c] : m_visible) {
                if (c == cell) {
                    // Copied, and the loop left afterwards, because didSelectRow may reload the
                    // table and empty the list being walked.
                    IndexPath where = path;
                    tapRow(where);
                    break;
                }
            }
        }
    }
    // The event is not consumed, so the cell's own mouse handling still runs.
    return false;
}

} // namespace platform

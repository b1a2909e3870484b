/*
 * Shows the entries of a Bookmark as a striped table and turns taps, deletions and grip drags into
 * calls on that Bookmark or on the delegate. Each edit changes the Bookmark first and then reloads
 * the table, so rows are rebuilt from the data and not patched. The Bookmark is borrowed and may
 * be null, which gives an empty list and makes edits do nothing. loadView() creates the widgets
 * that viewDidLoad() then connects and fills, so that order has to hold.
 */
#include "WIFIView/ShowBookmarkViewController.h"

#include "WIFIView/Bookmark.h"
#include "WIFIView/BookmarkStyle.h"
#include "platform/foundation/Bundle.h"
#include "shell/UIDeviceHardware.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

namespace {

constexpr int kRowHeight = 56;
constexpr int kGripWidth = 44;
constexpr int kDeleteWidth = 76; // the table's delete button

// The handle a row is dragged by while the list is being edited; dropping it on another row moves the row there.
class Grip : public QWidget {
public:
    // The grip knows nothing of tables or rows; it reports the global drop point and leaves its
    // meaning to the callback.
    Grip(QWidget* parent, std::function<void(const QPoint& globalDrop)> dropped)
        : QWidget(parent), m_dropped(std::move(dropped)) {
        setObjectName(QStringLiteral("reorderGrip"));
        setCursor(Qt::SizeVerCursor);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setPen(QPen(QColor(190, 190, 195), 2));
        const int cx = width() / 2, cy = height() / 2;
        for (int dy : {-6, 0, 6})
            p.drawLine(cx - 10, cy + dy, cx + 10, cy + dy);
    }
    // Accepting the press makes this widget the mouse grabber, so the release arrives here even
    // when the pointer is over another row by then. An ignored press would go on to the parent
    // cell.
    void mousePressEvent(QMouseEvent* e) override { e->accept(); }
    void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
    // A plain click without movement also ends here; the callback then finds the row unchanged and
    // does nothing.
    void mouseReleaseEvent(QMouseEvent* e) override {
        e->accept();
        if (m_dropped) m_dropped(e->globalPosition().toPoint());
    }

private:
    std::function<void(const QPoint&)> m_dropped;
};

class BookmarkItemCell : public platform::TableViewCell {
public:
    explicit BookmarkItemCell(ShowBookmarkViewController* owner, platform::TableView* table)
        : platform::TableViewCell(QStringLiteral("BookmarkItemCell")) {
        textLabel()->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
        m_detail = new QLabel(this);
        m_detail->setObjectName(QStringLiteral("detailTextLabel"));
        // Lets clicks on the label pass to the cell beneath, so a tap on the address still selects
        // the row.
        m_detail->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_detail->setStyleSheet(QStringLiteral("color: white; background: transparent; font-size: 12px;"));
        // The callback lives as long as the cell, which may be longer than the controller or the
        // table. QPointer turns null when its object is destroyed, and the drop is then ignored.
        QPointer<ShowBookmarkViewController> o(owner);
        QPointer<platform::TableView> t(table);
        // The row is read from the cell at drop time, not captured here, because a reused cell
        // changes its row.
        m_grip = new Grip(this, [this, o, t](const QPoint& drop) {
            if (!o || !t) return;
            const platform::IndexPath to = t->indexPathForRowAt(t->viewport()->mapFromGlobal(drop));
            // Becomes -1 for an empty table, which the last test below turns into no move at all.
            const int last = t->numberOfRows(0) - 1;
            // Below the last row means "to the end"; above the first, "to the top".
            int target = to.isValid() ? to.row : (t->viewport()->mapFromGlobal(drop).y() < 0 ? 0 : last);
            // With five rows, last is 4: row 1 dropped below the list gives moveRow(1, 4), and
            // dropped above the viewport gives moveRow(1, 0). The test for last >= 0 has to come
            // before std::clamp, whose result is undefined when the upper bound is below the
            // lower.
            if (last >= 0 && target != row) o->moveRow(row, std::clamp(target, 0, last));
        });
        m_grip->hide();
    }
    QLabel* detailTextLabel() const { return m_detail; }
    // The index in the Bookmark that a drag starts from; cellForRow() sets it on each use of the
    // cell.
    int row = 0;

protected:
    void layoutSubviews() override {
        // While editing, room is kept at the right for the grip and the delete button. At width
        // 320 that is 120, so the texts get 320 - 15 - 120 = 185 and the grip starts at 200, just
        // left of the button.
        const int right = isEditing() ? kDeleteWidth + kGripWidth : 0;
        const int w = std::max(0, width() - 15 - right);
        textLabel()->setGeometry(15, 6, w, height() / 2 - 4);
        m_detail->setGeometry(15, height() / 2, w, height() / 2 - 6);
        m_grip->setGeometry(width() - kDeleteWidth - kGripWidth, 0, kGripWidth, height());
        m_grip->setVisible(isEditing());
    }

private:
    QLabel* m_detail = nullptr;
    Grip* m_grip = nullptr;
};

} // namespace

ShowBookmarkViewController::ShowBookmarkViewController()
    : platform::ViewController(QStringLiteral("ShowBookmarkViewController")) {}

// May be called before the view exists; the table is null then, and viewDidLoad() does the first
// reload. The Bookmark is not owned and has to outlive its use here.
void ShowBookmarkViewController::setBookmark(Bookmark* bookmark) {
    m_bookmark = bookmark;
    if (m_tableView) m_tableView->reloadData();
}

void ShowBookmarkViewController::loadView() {
    const bookmarkstyle::Screen screen = bookmarkstyle::makeScreen(
        QStringLiteral("ShowBookmarkViewController"), QStringLiteral("doneButton"), QStringLiteral("editButton"));
    QWidget* v = screen.view;
    m_contentView = screen.content;
    m_titleLabel = screen.title;
    m_doneButton = screen.left;
    m_editButton = screen.right;
    // The table is a child of the content view, not of the root view, so its coordinates follow
    // wherever the content view is placed.
    m_tableView = new platform::TableView(m_contentView);
    m_tableView->setObjectName(QStringLiteral("tableView"));
    m_tableView->setStyleSheet(QStringLiteral("background-color: rgb(56,56,56);"));
    setView(v);
}

void ShowBookmarkViewController::viewDidLoad() {
    m_tableView->setDataSource(this);
    m_tableView->setDelegate(this);
    m_tableView->setRowHeight(kRowHeight);
    localizeUIString();
    connect(m_doneButton, &QPushButton::clicked, this, [this] { touchDoneButton(m_doneButton); });
    connect(m_editButton, &QPushButton::clicked, this, [this] { touchEdit(m_editButton); });
    m_tableView->reloadData();
    // Run once by hand so the widgets have their places without waiting for the next layout pass.
    viewDidLayoutSubviews();
}

// Writes straight to the widgets, so the view has to be loaded. It can be called again to reread
// the texts.
void ShowBookmarkViewController::localizeUIString() {
    const QString title = platform::localized(QStringLiteral("Bookmarks"));
    m_titleLabel->setText(title);
    view()->setWindowTitle(title);
    m_doneButton->setText(platform::localized(QStringLiteral("Done")));
    m_editButton->setText(platform::localized(QStringLiteral("Edit")));
}

void ShowBookmarkViewController::viewDidLayoutSubviews() {
    // A layout pass may come before loadView() has made the widgets.
    if (!m_contentView) return;
    m_contentView->setGeometry(view()->rect());
    // The content view is first reset to the full view, then adjusted for the status bar, and its
    // size is read only after that, so the table gets what is left. During dismissal the
    // adjustment is skipped.
    if (!isBeingDismissed()) UIDeviceHardware::statusbarLayout(m_contentView);
    const int W = m_contentView->width(), H = m_contentView->height();
    const int bar = bookmarkstyle::kBarHeight;
    bookmarkstyle::layoutBar(W, m_titleLabel, m_doneButton, m_editButton);
    m_tableView->setGeometry(0, bar, W, std::max(0, H - bar));
}

// The colour is chosen from the table's state after the switch, not from a flag kept here, so the
// two cannot drift apart.
void ShowBookmarkViewController::touchEdit(QObject*) {
    m_tableView->setEditing(!m_tableView->isEditing(), true);
    // The button stays "Edit" and shows red while the list is being edited ("Done" is the close button's).
    m_editButton->setStyleSheet(m_tableView->isEditing()
                                    ? QStringLiteral("QPushButton { color: white; background: rgb(224,67,58);"
                                                     " border: none; border-radius: 4px; padding: 0 10px; }")
                                    : bookmarkstyle::barButton());
}

// Does not close the screen itself; without a delegate the button has no effect.
void ShowBookmarkViewController::touchDoneButton(QObject*) {
    if (m_delegate) m_delegate->showBookmarkViewDidDone();
}

// The reload also gives the cells their new row numbers, which the next drag depends on.
void ShowBookmarkViewController::moveRow(int from, int to) {
    if (!m_bookmark) return;
    m_bookmark->reorderBookmark_toIndex(from, to);
    m_tableView->reloadData();
}

int ShowBookmarkViewController::numberOfRows(platform::TableView*, int) {
    // Zero rows without a Bookmark is what lets cellForRow() use the pointer without a test of its
    // own.
    return m_bookmark ? m_bookmark->count() : 0;
}

platform::TableViewCell* ShowBookmarkViewController::cellForRow(platform::TableView* table,
                                                                const platform::IndexPath& ip) {
    // The cast holds because this method creates only BookmarkItemCell under this identifier. The
    // text has to match the one in the cell's constructor, or no cell would be found for reuse.
    auto* cell = static_cast<BookmarkItemCell*>(table->dequeueReusableCell(QStringLiteral("BookmarkItemCell")));
    if (!cell) cell = new BookmarkItemCell(this, table);
    cell->row = ip.row;
    cell->textLabel()->setText(m_bookmark->nameOfBookmarkAtIndex(ip.row));
    cell->detailTextLabel()->setText(m_bookmark->urlOfBookmarkAtIndex(ip.row));
    return cell;
}

void ShowBookmarkViewController::willDisplayCell(platform::TableView*, platform::TableViewCell* cell,
                                                 const platform::IndexPath& ip) {
    // Even rows get grey 70 and odd rows 56. The colour depends on the position, so it is set at
    // each display and not when the cell is made.
    const int grey = ip.row % 2 ? 56 : 70;
    cell->setAttribute(Qt::WA_StyledBackground, true);
    cell->setStyleSheet(QStringLiteral("background-color: rgb(%1,%1,%1);").arg(grey));
}

void ShowBookmarkViewController::commitEditingStyle(platform::TableView* table, platform::CellEditingStyle style,
                                                    const platform::IndexPath& ip) {
    if (style != platform::CellEditingStyle::Delete || !m_bookmark) return;
    m_bookmark->removeBookmarkAtIndex(ip.row);
    table->reloadData();
}

void ShowBookmarkViewController::didSelectRow(platform::TableView* table, const platform::IndexPath& ip) {
    // Deselecting comes before the test, so no highlight stays behind when a tap is ignored in
    // editing mode.
    table->deselectRow(ip);
    if (table->isEditing() || !m_bookmark) return;
    if (m_delegate) m_delegate->showBookmarkViewDidSelect(m_bookmark->urlOfBookmarkAtIndex(ip.row));
}

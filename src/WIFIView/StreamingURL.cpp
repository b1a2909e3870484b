/*
 * Lists stream addresses kept as lines in a ClientInfo and lets the user play, add, delete or
 * download them. One table serves two modes: normally a tap plays through the delegate, while in
 * edit mode it flips a tick in m_checkInfo, whose index is the row number. Changes to the list go
 * to the ClientInfo's array, are saved, and are followed by a reload. Ticked addresses for
 * download go to a FolderSelect, whose answer comes back through folderSelectDoSomethingWithList()
 * and is passed to the delegate. setEditUI() switches modes and resets ticks and buttons together.
 */
#include "WIFIView/StreamingURL.h"

#include "platform/ui/SwipeDelete.h"
#include "platform/foundation/Bundle.h"
#include "platform/ui/Graphics.h"

#include <QPointer>
#include <cmath>

namespace {

// arg() replaces all three %1 marks at once, so grey(36) gives rgb(36,36,36).
QString grey(int white) {
    return QStringLiteral("rgb(%1,%1,%1)").arg(white);
}

} // namespace

// --- StreamingCell ----------------------------------------------------------------------------------------------

StreamingCell::StreamingCell(const QString& reuseIdentifier) : platform::TableViewCell(reuseIdentifier) {
    setObjectName(QStringLiteral("StreamingCell"));
    // The base class's label is not used; m_text takes its place.
    textLabel()->hide();
    setSelectionStyle(platform::CellSelectionStyle::None);
    m_background = new QWidget(this);
    m_background->setAttribute(Qt::WA_StyledBackground, true);
    m_check = new QLabel(this);
    m_check->setAlignment(Qt::AlignCenter);
    m_check->setAttribute(Qt::WA_StyledBackground, true);
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignCenter);
    m_icon->setAttribute(Qt::WA_StyledBackground, true);
    const QPixmap link = platform::imageNamed(QStringLiteral("003_network_icon_url.png"));
    // Without the picture the icon field shows the word URL, so it is not left blank.
    if (!link.isNull())
        m_icon->setPixmap(link);
    else
        m_icon->setText(QStringLiteral("URL"));
    m_text = new QLabel(this);
    m_text->setObjectName(QStringLiteral("urlText"));
    m_text->setFont(platform::fontNamed(QStringLiteral("Helvetica Neue-Light"), 24));
    m_text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(grey(241)));
    m_cover = new QWidget(this);
    m_cover->setAttribute(Qt::WA_StyledBackground, true);
    // The cover lies over the whole cell, so it has to let the mouse through or a ticked row could
    // not be tapped again.
    m_cover->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_cover->setStyleSheet(QStringLiteral("background: rgba(255,255,255,64);"));
    m_cover->hide();
    // The callback is looked up when the deletion happens, so setOnDelete() can be called after
    // construction. The cell passes itself so that its current index can be read.
    m_swipe = new platform::SwipeDelete(this, [this] {
        if (m_onDelete) m_onDelete(this);
    });
}

void StreamingCell::prepareForReuse() {
    // A delete button left open by a swipe would otherwise turn up on the next row this cell is
    // used for.
    m_swipe->hideButton();
}

void StreamingCell::setIndex(int index) {
    m_index = index;
    // Rows 0, 2, 4 get grey 43 and rows 1, 3, 5 get 36; the icon and check fields look the same in
    // both.
    const bool odd = index % 2 != 0;
    m_background->setStyleSheet(QStringLiteral("background: %1;").arg(grey(odd ? 36 : 43)));
    m_icon->setStyleSheet(QStringLiteral("background: %1; color: rgb(200,200,200);").arg(grey(56)));
    m_check->setStyleSheet(QStringLiteral("background: %1; color: white;").arg(grey(70)));
}

void StreamingCell::setMainText(const QString& text) {
    m_text->setText(text);
    // The label's height comes from its text, so the vertical centring has to be worked out again.
    layoutSubviews();
}

void StreamingCell::setIsCheck(bool on) {
    m_isCheck = on;
    // Outside edit mode the state is stored but nothing is drawn. setIsEdit() therefore has to be
    // called before setIsCheck(), as cellForRow() does, or a tick would not show.
    if (!m_isEdit) return;
    const QString image =
        on ? QStringLiteral("002_explorer_edit_check2.png") : QStringLiteral("002_explorer_edit_check1.png");
    m_check->setProperty("imageName", image);
    m_check->setPixmap(platform::imageNamed(image));
    m_cover->setVisible(on);
}

void StreamingCell::setIsEdit(bool on) {
    m_isEdit = on;
    m_swipe->hideButton();
    // The cover has to be hidden here, because setIsCheck() returns early once edit mode is off.
    if (!on) m_cover->hide();
    layoutSubviews();
}

void StreamingCell::layoutSubviews() {
    const int W = width(), H = height();
    // One pixel less than the height leaves a thin line between the rows.
    m_background->setGeometry(0, 0, W, H - 1);
    m_check->setGeometry(0, 0, 44, H - 1);
    m_check->setVisible(m_isEdit);
    const int ix = m_isEdit ? 44 : 0;
    m_icon->setGeometry(ix, 0, 44, H - 1);
    m_cover->setGeometry(0, 0, W, H);
    // Sizes the label to its text to learn the height; the width is overridden just below.
    m_text->adjustSize();
    // In edit mode everything shifts right by the 44 of the check field. At width 320 the text
    // starts at 98 and is 222 wide; otherwise it starts at 54 and is 266 wide.
    const int tx = ix + 44 + 10;
    m_text->setGeometry(tx, (H - m_text->height()) / 2, std::max(0, W - tx), m_text->height());
    m_cover->raise();
    m_swipe->layout();
}

// --- StreamingURL -----------------------------------------------------------------------------------------------

StreamingURL::StreamingURL(platform::ViewController* parent, const QString& nib, StreamingURLDelegate* delegate)
    : shell::BaseViewController(parent, nib, parent ? parent->view() : nullptr), m_delegate(delegate) {
    // Set before attach(), so the wish for full screen is already in place when the view is
    // attached.
    setWantFullScreen(true);
    attach();
}

StreamingURL::~StreamingURL() = default;

QPushButton* StreamingURL::makeButton(QWidget* bar, const char* name, const QString& text) {
    auto* b = new QPushButton(text, bar);
    b->setObjectName(QLatin1String(name));
    // Clicking a button must not take the keyboard focus away from the address field.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

void StreamingURL::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("StreamingURLView"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    // The # selectors match the object names given to the widgets below, so renaming one there
    // loses its colours.
    v->setStyleSheet(
        QStringLiteral("QWidget#StreamingURLView { background: rgb(25,25,25); }"
                       "QWidget#topBar, QWidget#bottomBar { background: #111112; }"
                       "QWidget#inputText { background: rgb(60,60,60); }"
                       "QLabel#title { color: #ececec; font-size: 17px; font-weight: bold; }"
                       "QLineEdit { background: white; color: black; padding: 4px; font-size: 16px; }"
                       "QPushButton { background: transparent; border: none; color: #e0433a; font-size: 16px; }"
                       "QPushButton:pressed { background: rgba(255,255,255,60); }"));
    m_topBar = new QWidget(v);
    m_topBar->setObjectName(QStringLiteral("topBar"));
    m_topBar->setAttribute(Qt::WA_StyledBackground, true);
    m_title = new QLabel(platform::localized(QStringLiteral("StreamingURL")), m_topBar);
    m_title->setObjectName(QStringLiteral("title"));
    m_title->setAlignment(Qt::AlignCenter);
    m_btnEdit = makeButton(m_topBar, "btnEdit", platform::localized(QStringLiteral("Edit")));
    connect(m_btnEdit, &QPushButton::clicked, this, [this] { clickedEdit(); });
    m_table = new platform::TableView(v);
    m_table->setObjectName(QStringLiteral("table"));
    m_table->setRowHeight(67);
    m_table->setDataSource(this);
    m_table->setDelegate(this);
    m_inputText = new QWidget(v);
    m_inputText->setObjectName(QStringLiteral("inputText"));
    m_inputText->setAttribute(Qt::WA_StyledBackground, true);
    m_inputTextField = new QLineEdit(m_inputText);
    m_inputTextField->setObjectName(QStringLiteral("inputTextField"));
    m_inputTextField->setPlaceholderText(platform::localized(QStringLiteral("StreamingURLHint")));
    connect(m_inputTextField, &QLineEdit::returnPressed, this, [this] { clickedAddComplete(); });
    m_inputText->hide();
    m_bottomBar = new QWidget(v);
    m_bottomBar->setObjectName(QStringLiteral("bottomBar"));
    m_bottomBar->setAttribute(Qt::WA_StyledBackground, true);
    m_btnBottomBack =
        makeButton(m_bottomBar, "btnBottomBack", QStringLiteral("‹ ") + platform::localized(QStringLiteral("Network")));
    connect(m_btnBottomBack, &QPushButton::clicked, this, [this] { clickedBack(); });
    m_btnNew = makeButton(m_bottomBar, "btnNew", QStringLiteral("+ ") + platform::localized(QStringLiteral("New")));
    connect(m_btnNew, &QPushButton::clicked, this, [this] { clickedNew(); });
    // Created without text: setEditUI() and updateCheckButtons() give it an icon. The download
    // button below gets its text in the same way, from the number of ticks.
    m_btnSelectAll = makeButton(m_bottomBar, "btnSelectAll", QString());
    m_btnSelectAll->setIconSize(QSize(36, 36));
    connect(m_btnSelectAll, &QPushButton::clicked, this, [this] { clickedSelectAll(); });
    m_btnDelete = makeButton(m_bottomBar, "btnDelete", platform::localized(QStringLiteral("Delete")));
    connect(m_btnDelete, &QPushButton::clicked, this, [this] { clickedDelete(); });
    m_btnDownload = makeButton(m_bottomBar, "btnDownload", QString());
    connect(m_btnDownload, &QPushButton::clicked, this, [this] { clickedDownload(); });
    setView(v);
}

void StreamingURL::viewDidLoad() {
    // Besides choosing the normal mode, this sets which buttons are visible at the start and fills
    // the table.
    setEditUI(false);
}

void StreamingURL::viewDidLayoutSubviews() {
    const int W = view()->width(), H = view()->height();
    m_topBar->setGeometry(0, 0, W, 44);
    m_title->setGeometry(80, 0, std::max(0, W - 160), 44);
    m_btnEdit->setGeometry(W - 80, 0, 80, 44);
    m_bottomBar->setGeometry(0, H - 49, W, 49);
    // On a desktop the entry bar sits right above the bottom bar instead of above a keyboard.
    m_inputText->setGeometry(0, H - 49 - 48, W, 48);
    m_inputTextField->setGeometry(8, 6, W - 16, 36);
    m_table->setGeometry(0, 44, W, std::max(0, H - 44 - 49));
    // At width 320 a cell is 80: back covers 0 to 100, delete 120 to 200, new 220 to 320.
    // Select-all overlaps back, and download has the same place as new, because they belong to
    // different modes and are not shown together.
    const int cell = W / 4;
    m_btnBottomBack->setGeometry(0, 0, cell + 20, 49);
    m_btnSelectAll->setGeometry(0, 0, 60, 49);
    m_btnNew->setGeometry(W - cell - 20, 0, cell + 20, 49);
    m_btnDelete->setGeometry(W / 2 - cell / 2, 0, cell, 49);
    m_btnDownload->setGeometry(W - cell - 20, 0, cell + 20, 49);
}

// Takes what stands before the first bar: "abc|0|x" gives "abc". A line without a bar is returned
// whole.
QString StreamingURL::urlOf(const QString& line) {
    return line.section(QLatin1Char('|'), 0, 0);
}

// No line is skipped, so entry i here is line i of the array and row i of the table. The ticks are
// matched to addresses by that index.
QStringList StreamingURL::getList() const {
    QStringList out;
    if (!m_info) return out;
    for (const QString& line : m_info->array())
        out << urlOf(line);
    return out;
}

// Zero outside edit mode, since m_checkInfo is empty then.
int StreamingURL::getCheckCount() const {
    return static_cast<int>(m_checkInfo.count(true));
}

void StreamingURL::reload() {
    // Before the view is loaded there is no table to reload, and viewDidLoad() fills it later.
    if (isViewLoaded()) m_table->reloadData();
}

void StreamingURL::setEditUI(bool on) {
    // The result is not used; the call makes sure the view is built before its buttons are
    // touched.
    view();
    m_isEdit = on;
    // Old ticks do not survive a change of mode. Edit mode starts with one false per line, normal
    // mode keeps the list empty.
    m_checkInfo.clear();
    if (on && m_info)
        for (qsizetype i = 0; i < m_info->array().size(); ++i)
            m_checkInfo << false;
    m_btnDelete->setVisible(on);
    m_btnSelectAll->setVisible(on);
    // Hidden in both modes at first; updateCheckButtons() shows it once something is ticked.
    m_btnDownload->setVisible(false);
    m_btnNew->setVisible(!on);
    m_btnBottomBack->setVisible(!on);
    m_btnEdit->setText(platform::localized(on ? QStringLiteral("Done") : QStringLiteral("Edit")));
    m_btnSelectAll->setProperty("imageName", QStringLiteral("002_explorer_bottom_button_selectall.png"));
    m_btnSelectAll->setIcon(platform::imageNamed(QStringLiteral("002_explorer_bottom_button_selectall.png")));
    if (on) m_inputText->hide();
    reload();
}

void StreamingURL::updateCheckButtons() {
    const int n = getCheckCount();
    // Also true for an empty list, where both sides are 0, so the picture choice asks for n > 0 as
    // well. With three rows, three ticks give the second picture and "3 items", two ticks the
    // first picture and "2 items".
    const bool all = n == m_checkInfo.size();
    const QString image = all && n > 0 ? QStringLiteral("002_explorer_bottom_button_selectall2.png")
                                       : QStringLiteral("002_explorer_bottom_button_selectall.png");
    m_btnSelectAll->setProperty("imageName", image);
    m_btnSelectAll->setIcon(platform::imageNamed(image));
    m_btnDownload->setVisible(n > 0);
    m_btnDownload->setText(QStringLiteral("%1 items").arg(n));
}

void StreamingURL::clickedBack() {
    if (m_delegate) m_delegate->closeStreamingURL();
}

void StreamingURL::clickedEdit() {
    setEditUI(!m_isEdit);
}

// Starts with an empty field each time, and brings the bar in front of its sibling widgets, as it
// lies over the lower end of the table.
void StreamingURL::clickedNew() {
    m_inputTextField->clear();
    m_inputText->show();
    m_inputText->raise();
    m_inputTextField->setFocus();
}

void StreamingURL::clickedAddComplete() {
    const QString text = m_inputTextField->text().trimmed();
    m_inputText->hide();
    m_inputTextField->clearFocus();
    // The entry bar is already closed here, so confirming a blank text just cancels.
    if (text.isEmpty() || !m_info) return;
    // Only the address is given; the other fields stay zero or empty. No tick is added for the new
    // line, because setEditUI() hides the entry bar in edit mode and m_checkInfo is empty outside
    // it.
    m_info->addLine(ClientInfo::makeInfoLine(text, 0, QString(), QString(), 0, 0, QString()));
    m_info->save();
    reload();
}

void StreamingURL::clickedSelectAll() {
    // Decided once before the loop changes the ticks. Two of three ticked gives all three; three
    // of three gives none.
    const bool all = getCheckCount() == m_checkInfo.size();
    for (bool& c : m_checkInfo)
        c = !all;
    updateCheckButtons();
    if (all) m_btnDownload->hide();
    reload();
}

void StreamingURL::clickedDelete() {
    if (!m_info) return;
    // The lines are collected first and removed afterwards. Removing inside this loop would shift
    // the array while the ticks stay put, and later indexes would no longer match.
    QStringList ticked;
    for (qsizetype i = 0; i < m_checkInfo.size() && i < m_info->array().size(); ++i)
        if (m_checkInfo[i]) ticked << m_info->array()[i];
    for (const QString& line : ticked)
        m_info->array().removeAll(line);
    m_info->save();
    // Leaving edit mode also drops the ticks, which no longer fit the shorter array.
    setEditUI(false);
}

void StreamingURL::deleteRow(int row) {
    // A row that has gone in the meantime is ignored.
    if (!m_info || row < 0 || row >= m_info->array().size()) return;
    m_info->array().removeAt(row);
    // Keeps ticks and rows in step: with ticks no, yes, no, deleting row 0 leaves yes, no, and the
    // tick stays with its line. In normal mode the list is empty and this is skipped.
    if (row < m_checkInfo.size()) m_checkInfo.removeAt(row);
    m_info->save();
    if (m_isEdit) updateCheckButtons();
    // The call can come from a cell's own delete callback, and a reload at once could recycle or
    // destroy that cell while its code is still running. The reload is therefore queued, and the
    // QPointer covers the case that this object is gone by then.
    QPointer<StreamingURL> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->reload();
        },
        Qt::QueuedConnection);
}

void StreamingURL::clickedDownload() {
    QStringList urls;
    const QStringList all = getList();
    for (qsizetype i = 0; i < m_checkInfo.size() && i < all.size(); ++i)
        if (m_checkInfo[i]) urls << all[i];
    // With nothing ticked no folder picker is opened.
    if (urls.isEmpty()) return;
    auto* picker = new FolderSelect(QStringLiteral("FolderSelect"));
    picker->setDelegate(this);
    // The addresses travel as a string list inside a QVariant, the form that
    // folderSelectDoSomethingWithList() unpacks again.
    picker->setMoveList(QVariant(urls), QString());
    picker->setModalTransitionStyle(platform::ModalTransitionStyle::CoverVertical);
    // The picker is shown by the parent's own parent if the parent is a BaseViewController that
    // has one, otherwise by the parent, and by this screen when there is no parent. The
    // qobject_cast gives null for a null presenter, so that case needs no test of its own.
    platform::ViewController* presenter = parent();
    if (auto* base = qobject_cast<shell::BaseViewController*>(presenter); base && base->parent())
        presenter = base->parent();
    if (!presenter) presenter = this;
    presenter->presentViewController(picker, true);
}

void StreamingURL::folderSelectDoSomethingWithList(const QVariant& list, const QString& directory) {
    if (m_delegate) m_delegate->downloadSteamingURL_download(list.toStringList(), directory);
    // Comes after the hand-over and ends edit mode even when there is no delegate.
    setEditUI(false);
}

int StreamingURL::numberOfRows(platform::TableView*, int) {
    // Without a ClientInfo the table is simply empty.
    return m_info ? static_cast<int>(m_info->array().size()) : 0;
}

platform::TableViewCell* StreamingURL::cellForRow(platform::TableView* table, const platform::IndexPath& ip) {
    auto* cell = static_cast<StreamingCell*>(table->dequeueReusableCell(QStringLiteral("StreamingCell")));
    if (!cell) {
        cell = new StreamingCell(QStringLiteral("StreamingCell"));
        QPointer<StreamingURL> self(this);
        // Set once when the cell is created and still right after reuse, because the row is asked
        // from the cell at the time of deletion.
        cell->setOnDelete([self](StreamingCell* c) {
            if (self) self->deleteRow(c->index());
        });
    }
    cell->setIndex(ip.row);
    // Has to come before setIsCheck(), which draws the tick only when the cell is already in edit
    // mode.
    cell->setIsEdit(m_isEdit);
    if (ip.row < m_checkInfo.size())
        cell->setIsCheck(m_checkInfo[ip.row]);
    else
        cell->setIsCheck(false);
    const QStringList urls = getList();
    // Between a deletion and its queued reload the table may still ask for a row past the end; it
    // gets an empty text.
    cell->setMainText(ip.row < urls.size() ? urls[ip.row] : QString());
    return cell;
}

void StreamingURL::commitEditingStyle(platform::TableView*, platform::CellEditingStyle style,
                                      const platform::IndexPath& ip) {
    // Deletions through the table take the same path as the cell's own swipe button, including the
    // save and the queued reload.
    if (style == platform::CellEditingStyle::Delete) deleteRow(ip.row);
}

void StreamingURL::didSelectRow(platform::TableView*, const platform::IndexPath& ip) {
    // In edit mode a tap flips the tick and returns, so nothing is played. The reload makes the
    // cell show its new state.
    if (m_isEdit) {
        if (ip.row < 0 || ip.row >= m_checkInfo.size()) return;
        m_checkInfo[ip.row] = !m_checkInfo[ip.row];
        updateCheckButtons();
        reload();
        return;
    }
    const QStringList urls = getList();
    if (ip.row >= 0 && ip.row < urls.size() && m_delegate) m_delegate->playStreamingURL(urls[ip.row]);
}

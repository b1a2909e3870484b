/*
 * Shows the saved servers of one kind as a table, with rows to open, edit or delete and a button
 * to add one. The lines come from the ClientInfo store in m_info: the table asks for the row
 * count, which loads the store if needed, and then for cells, which split a line into address and
 * details. A tap or the edit button first marks the row in the store and then calls the delegate,
 * which gets just the controller and can find the choice there. Deleting changes and saves the
 * store before the table is reloaded. Cells are reused, so whatever depends on the row is set
 * again each time one is handed out.
 */
#include "WIFIView/ServerListViewController.h"

#include "platform/ui/SwipeDelete.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/ui/Graphics.h"
#include "shell/ShellStores.h"

#include <QPointer>
#include <cmath>

namespace {

bool isPad() {
    return platform::Device::current().isPad();
}

QString grey(int white) {
    // All three places are %1, so the single arg fills them together: 61 gives "rgb(61,61,61)".
    return QStringLiteral("rgb(%1,%1,%1)").arg(white);
}

} // namespace

// --- HistoryCell ------------------------------------------------------------------------------------------------

HistoryCell::HistoryCell(const QString& reuseIdentifier) : platform::TableViewCell(reuseIdentifier) {
    setObjectName(QStringLiteral("HistoryCell"));
    // A plain QWidget subclass does not paint a style sheet background without this attribute, and
    // the row stripes of setIndex would not show. The child widgets that carry a background have
    // it for the same reason.
    setAttribute(Qt::WA_StyledBackground, true);
    textLabel()->hide();
    setSelectionStyle(platform::CellSelectionStyle::None);
    m_pre = new QWidget(this);
    m_pre->setAttribute(Qt::WA_StyledBackground, true);
    m_urlAddress = new QLabel(platform::localized(QStringLiteral("Address")), this);
    m_urlAddress->setFont(platform::fontNamed(QStringLiteral("Helvetica"), 12));
    m_urlAddress->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(grey(226)));
    m_line = new QWidget(this);
    m_line->setAttribute(Qt::WA_StyledBackground, true);
    m_line->setStyleSheet(QStringLiteral("background: %1;").arg(grey(94)));
    m_labelAddress = new QLabel(this);
    m_labelAddress->setObjectName(QStringLiteral("labelAddress"));
    m_labelAddress->setFont(platform::fontNamed(QStringLiteral("Helvetica"), 15));
    m_labelAddress->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    m_labelInfo = new QLabel(this);
    m_labelInfo->setObjectName(QStringLiteral("labelInfo"));
    m_labelInfo->setFont(platform::fontNamed(QStringLiteral("Helvetica"), 11));
    m_labelInfo->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(grey(211)));
    m_iconView = new QLabel(this);
    m_iconView->setAlignment(Qt::AlignCenter);
    m_iconView->setAttribute(Qt::WA_StyledBackground, true);
    m_detailButton = new QPushButton(this);
    m_detailButton->setObjectName(QStringLiteral("detailButton"));
    m_detailButton->setFocusPolicy(Qt::NoFocus);
    m_detailButton->setIcon(platform::imageNamed(QStringLiteral("002_explorer_top_edit.png")));
    m_detailButton->setIconSize(QSize(30, 30));
    m_detailButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    // The cell passes itself, and the receiver reads index() at the time of the click, so the
    // connection stays right when the cell is reused for another row.
    connect(m_detailButton, &QPushButton::clicked, this, [this] {
        if (m_delegate) m_delegate->pressedDetailInfo(this);
    });
    m_swipe = new platform::SwipeDelete(this, [this] {
        if (m_onDelete) m_onDelete(this);
    });
}

void HistoryCell::prepareForReuse() {
    // A delete button left open by a swipe would otherwise turn up on the next row that uses this
    // cell.
    m_swipe->hideButton();
}

// Stores the row for the click and delete callbacks and stripes the list: row 0 gets the greys 46,
// 107 and 70, row 1 gets 61, 151 and 56. It replaces the icon's whole sheet, so it must run before
// setIconType, which adds to it.
void HistoryCell::setIndex(int index) {
    m_index = index;
    const bool odd = index % 2 != 0;
    setStyleSheet(QStringLiteral("HistoryCell { background: %1; }").arg(grey(odd ? 61 : 46)));
    m_pre->setStyleSheet(QStringLiteral("background: %1;").arg(grey(odd ? 151 : 107)));
    m_iconView->setStyleSheet(QStringLiteral("background: %1;").arg(grey(odd ? 56 : 70)));
}

void HistoryCell::setIconType(const QString& tag) {
    QString image;
    if (tag == QLatin1String("WEBDAV"))
        image = QStringLiteral("003_network_icon_webdav.png");
    else if (tag == QLatin1String("FTP"))
        image = QStringLiteral("003_network_icon_ftp.png");
    else
        return;
    m_iconView->setProperty("imageName", image);
    const QPixmap p = platform::imageNamed(image);
    if (!p.isNull())
        m_iconView->setPixmap(p);
    else
        m_iconView->setText(tag == QLatin1String("WEBDAV") ? QStringLiteral("DAV") : QStringLiteral("FTP"));
    // Appended so the background from setIndex stays. It does not pile up over reuses because
    // setIndex writes a fresh sheet first.
    m_iconView->setStyleSheet(m_iconView->styleSheet() + QStringLiteral("color: rgb(200,200,200);"));
}

// Centres the text as one block: address over details on a pad, and on the phone also a caption
// above and a thin line between. With H 75 and label heights 14, 18 and 13, the phone block is 14
// + 18 + 3 + 13 = 48 high and starts at 13; the address is at 27, the line at 46 and the details
// at 48.
void HistoryCell::layoutSubviews() {
    const int W = width(), H = height();
    // Each label goes back to its natural size first, which also undoes the cut made below for an
    // earlier, longer address.
    m_urlAddress->adjustSize();
    m_labelAddress->adjustSize();
    m_labelInfo->adjustSize();
    m_pre->setGeometry(0, 0, 7, H);
    m_iconView->setGeometry(0, 0, 44, 75);
    m_detailButton->setGeometry(W - 44, 0, 44, 75);
    const int ah = m_labelAddress->height(), ih = m_labelInfo->height();
    if (isPad()) {
        m_pre->hide();
        m_line->hide();
        m_urlAddress->hide();
        m_iconView->show();
        const int x = 44 + 10;
        const int y = (H - (ah + 1 + ih)) / 2;
        m_labelAddress->move(x, y);
        m_labelInfo->move(x, y + ah + 1);
    } else {
        m_pre->show();
        m_line->show();
        m_urlAddress->show();
        m_iconView->hide();
        const int uh = m_urlAddress->height();
        const int y = (H - (uh + ah + 3 + ih)) / 2;
        m_urlAddress->move(17, y);
        m_labelAddress->move(17, y + uh);
        m_line->setGeometry(17, y + uh + ah + 1, W - 17 - 44, 1);
        m_labelInfo->move(17, y + uh + ah + 3);
    }
    // A long address stops where the edit button begins. On a phone row 320 wide the button is at
    // 276 and the label at 17, so the label is cut to 259.
    if (m_detailButton->x() < m_labelAddress->geometry().right())
        m_labelAddress->resize(std::max(0, m_detailButton->x() - m_labelAddress->x()), ah);
    m_swipe->layout();
}

// --- ServerListViewController -------------------------------------------------------------------------------------

ServerListViewController::ServerListViewController(platform::ViewController* parent, const QString& nib, QWidget* host)
    : shell::BaseViewController(parent, nib, host) {
    setWantFullScreen(true);
    attach();
}

ServerListViewController::~ServerListViewController() = default;

void ServerListViewController::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("ServerListView"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QStringLiteral("QWidget#ServerListView { background: rgb(25,25,25); }"
                                    "QWidget#topBar { background: #111112; border-bottom: 1px solid #3d3d40; }"
                                    "QLabel#labelViewTitle { color: #ececec; font-size: 17px; font-weight: bold; }"
                                    "QPushButton#btnBack, QPushButton#btnAdd { background: transparent; border: none;"
                                    " color: #e0433a; font-size: 17px; }"));
    m_topBar = new QWidget(v);
    m_topBar->setObjectName(QStringLiteral("topBar"));
    m_topBar->setAttribute(Qt::WA_StyledBackground, true);
    m_labelViewTitle = new QLabel(m_topBar);
    m_labelViewTitle->setObjectName(QStringLiteral("labelViewTitle"));
    m_labelViewTitle->setAlignment(Qt::AlignCenter);
    m_btnBack = new QPushButton(QStringLiteral("‹ ") + platform::localized(QStringLiteral("Network")), m_topBar);
    m_btnBack->setObjectName(QStringLiteral("btnBack"));
    m_btnBack->setFocusPolicy(Qt::NoFocus);
    connect(m_btnBack, &QPushButton::clicked, this, [this] { btnBackClicked(); });
    m_btnAdd = new QPushButton(QStringLiteral("+"), m_topBar);
    m_btnAdd->setObjectName(QStringLiteral("btnAdd"));
    m_btnAdd->setFocusPolicy(Qt::NoFocus);
    // The widget's own sheet wins over the 17px rule of the parent view, while the colour and the
    // flat background still come from that rule.
    m_btnAdd->setStyleSheet(QStringLiteral("font-size: 28px;"));
    connect(m_btnAdd, &QPushButton::clicked, this, [this] { addNewServer(); });
    m_table = new platform::TableView(v);
    m_table->setObjectName(QStringLiteral("tableFTPServer"));
    // Same as the fixed height of the icon and the edit button in HistoryCell::layoutSubviews;
    // change them together.
    m_table->setRowHeight(75);
    m_table->setDataSource(this);
    m_table->setDelegate(this);
    setView(v);
    // Applies a title that updateTitle was given before the view existed.
    if (!m_titleText.isEmpty()) m_labelViewTitle->setText(m_titleText);
}

void ServerListViewController::viewDidLayoutSubviews() {
    const int W = view()->width(), H = view()->height();
    m_topBar->setGeometry(0, 0, W, 44);
    m_btnBack->setGeometry(0, 0, 110, 44);
    m_btnAdd->setGeometry(W - 54, 0, 54, 44);
    // Leaves 110 on both sides, though the add button takes only 54, so the title stays centred in
    // the bar. At W 320 it is 100 wide, and below 220 it shrinks to 0 and not to a negative width.
    m_labelViewTitle->setGeometry(110, 0, std::max(0, W - 220), 44);
    m_table->setGeometry(0, 44, W, std::max(0, H - 44));
}

void ServerListViewController::updateTitle(const QString& text) {
    // Kept even when the view is not loaded yet, since the label is made only in loadView.
    m_titleText = text;
    if (isViewLoaded()) m_labelViewTitle->setText(text);
}

void ServerListViewController::refresh() {
    // Before the view is loaded there is no table to reload.
    if (isViewLoaded()) m_table->reloadData();
}

void ServerListViewController::btnBackClicked() {
    if (m_delegate) m_delegate->closeServerList(this);
}

void ServerListViewController::addNewServer() {
    if (m_delegate) m_delegate->createNewServer(this);
}

int ServerListViewController::numberOfRows(platform::TableView*, int) {
    if (!m_info) return 0;
    // The store is read at the first count only; later reloads show the lines held in memory,
    // including changes made by deleteRow.
    if (!m_info->isLoaded()) m_info->load();
    return static_cast<int>(m_info->array().size());
}

// Uses the fields by position: 1 is the port, 2 the user, 3 the encoding number, while cellForRow
// takes 0 as the address. splitLine must therefore give at least four fields, even for an empty
// line. An empty user reads as "anonymous", and a port that is no number becomes 0.
QString ServerListViewController::detailsText(const QString& line, const QString& tag) {
    const QStringList f = ClientInfo::splitLine(line);
    const QString user = f[2].isEmpty() ? QStringLiteral("anonymous") : f[2];
    const int port = f[1].toInt();
    if (tag == QLatin1String("WEBDAV"))
        return QStringLiteral("%1: %2   %3: %4")
            .arg(platform::localized(QStringLiteral("Port")))
            .arg(port)
            .arg(platform::localized(QStringLiteral("UserId")), user);
    // The number chooses a text key: a field of "2" looks up "FTPEncoding2".
    const QString encoding = platform::localized(QStringLiteral("FTPEncoding%1").arg(f[3].toInt()));
    // The last arg call takes its strings together and fills them in one pass, so a user name that
    // contains something like "%5" is shown as typed and does not swallow the encoding.
    return QStringLiteral("%1: %2   %3: %4   %5: %6")
        .arg(platform::localized(QStringLiteral("Port")))
        .arg(port)
        .arg(platform::localized(QStringLiteral("UserId")), user, platform::localized(QStringLiteral("Encoding")),
             encoding);
}

platform::TableViewCell* ServerListViewController::cellForRow(platform::TableView* table,
                                                              const platform::IndexPath& ip) {
    // The cast holds because this table is given only HistoryCell objects under that identifier.
    auto* cell = static_cast<HistoryCell*>(table->dequeueReusableCell(QStringLiteral("HistoryCell")));
    if (!cell) {
        cell = new HistoryCell(QStringLiteral("HistoryCell"));
        cell->setDelegate(this);
        QPointer<ServerListViewController> self(this);
        // Set once, when the cell is made. The row is read from the cell when the deletion
        // happens, so a reused cell deletes the row it shows then and not the one it was made for.
        cell->setOnDelete([self](HistoryCell* c) {
            if (self) self->deleteRow(c->index());
        });
    }
    // Must come before setIconType, which adds its colour to the icon sheet written here.
    cell->setIndex(ip.row);
    cell->setIconType(m_info ? m_info->tag() : QString());
    // Without a store, or for a row past its end, the cell is built from an empty line.
    const QString line = (m_info && ip.row < m_info->array().size()) ? m_info->array()[ip.row] : QString();
    cell->labelAddress()->setText(ClientInfo::splitLine(line)[0]);
    cell->labelInfo()->setText(detailsText(line, m_info ? m_info->tag() : QString()));
    return cell;
}

void ServerListViewController::deleteRow(int row) {
    // Both the swipe button and the table's edit action end here. If the store does not remove the
    // line, nothing is saved or reloaded.
    if (!m_info || !m_info->removeLine(row)) return;
    m_info->save();
    // Deleting from inside the row's own button: reload once the click has returned.
    QPointer<ServerListViewController> self(this);
    // Rows below the deleted one keep their old index until this queued reload hands the cells out
    // again with new numbers.
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self) self->refresh();
        },
        Qt::QueuedConnection);
}

void ServerListViewController::commitEditingStyle(platform::TableView*, platform::CellEditingStyle style,
                                                  const platform::IndexPath& ip) {
    if (style == platform::CellEditingStyle::Delete) deleteRow(ip.row);
}

void ServerListViewController::didSelectRow(platform::TableView*, const platform::IndexPath& ip) {
    // The choice goes into the store before the delegate is called, because the call itself does
    // not name the row. An index the store refuses ends the tap without a call.
    if (!m_info || !m_info->selectIndex(ip.row)) return;
    if (m_delegate) m_delegate->selectServerList(this);
}

void ServerListViewController::pressedDetailInfo(HistoryCell* cell) {
    // Same order as in didSelectRow: the row is marked first, and then the delegate is asked to
    // show its details and not to open it.
    if (!m_info || !m_info->selectIndex(cell->index())) return;
    if (m_delegate) m_delegate->viewInfoServerList(this);
}

int ServerListViewController::supportedInterfaceOrientations() const {
    return shell::stores::useLandscape() ? platform::MaskLandscape : platform::MaskAll;
}

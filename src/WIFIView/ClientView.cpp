/*
 * Shows the form for one FTP or WebDAV server and carries values between its fields and a
 * ClientInfo. setClientType picks the kind and creates the ClientInfo, setClientMode switches
 * between adding and editing, updateSettings fills the fields, and saveFromFields reads them back
 * and saves. Two child screens work on the same state: the encoding menu writes into m_nEncoding,
 * and the server list shares the ClientInfo. Connecting and closing are requests to the delegate.
 */
#include "WIFIView/ClientView.h"

#include "WIFIView/HubRules.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/ui/Switch.h"
#include "shell/UIDeviceHardware.h"

#include <QApplication>
#include <QPointer>
#include <QScrollBar>
#include <algorithm>

namespace {

bool isPad() {
    return platform::Device::current().isPad();
}

QString tr_(const char* key) {
    return platform::localized(QLatin1String(key));
}

// Puts the text in the field, or leaves the field empty when the text is the placeholder.
void setField(QLineEdit* field, const QString& text) {
    field->setText(text == field->placeholderText() ? QString() : text);
}

} // namespace

ClientView::ClientView(platform::ViewController* parent, const QString& nib)
    : shell::BaseViewController(parent, nib, parent ? parent->view() : nullptr) {
    setWantFullScreen(true);
    attach();
}

// The child screens are deleted here if still open. Their close handlers clear these pointers
// after deleteLater, so neither is deleted twice. The encoding menu holds a pointer to m_nEncoding
// and must not outlive this object.
ClientView::~ClientView() {
    delete m_serverList;
    delete m_subSetting;
}

void ClientView::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("ClientView"));
    // Asks Qt to paint the style sheet's background on a plain QWidget. The sheet selects by
    // object name, so the names set below must match its selectors or a widget loses its look.
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QStringLiteral(
        "QWidget#ClientView, QWidget#contentView, QScrollArea, QWidget#qt_scrollarea_viewport { background: "
        "rgb(25,25,25); }"
        "QWidget#topBar { background: #111112; border-bottom: 1px solid #3d3d40; }"
        "QLabel { color: rgb(220,224,223); background: transparent; }"
        "QLabel#labelTitle { font-size: 17px; font-weight: bold; }"
        "QLabel#labelServerInformation { color: rgb(150,150,150); }"
        "QLabel#description { color: rgb(140,140,140); }"
        "QLineEdit { background: rgb(46,46,46); color: white; border: 1px solid rgb(70,70,70); padding: 4px; }"
        "QPushButton#btnTopBack { background: transparent; border: none; color: #e0433a; font-size: 16px;"
        " text-align: left; padding-left: 8px; }"
        "QPushButton { background: rgb(61,61,61); color: white; border: none; padding: 6px; font-size: 15px; }"
        "QPushButton:pressed { background: rgb(100,100,100); }"
        "QPushButton#btnDelete { background: #b8322b; }"
        "QPushButton#btnAddConnect, QPushButton#btnEditConnect { background: #e0433a; }"));
    m_topBar = new QWidget(v);
    m_topBar->setObjectName(QStringLiteral("topBar"));
    m_topBar->setAttribute(Qt::WA_StyledBackground, true);
    m_labelTitle = new QLabel(m_topBar);
    m_labelTitle->setObjectName(QStringLiteral("labelTitle"));
    m_labelTitle->setAlignment(Qt::AlignCenter);
    m_btnTopBack = new QPushButton(m_topBar);
    m_btnTopBack->setObjectName(QStringLiteral("btnTopBack"));
    m_btnTopBack->setFocusPolicy(Qt::NoFocus);
    m_btnTopBack->setText(QStringLiteral("‹"));
    connect(m_btnTopBack, &QPushButton::clicked, this, [this] { pressedBack(); });

    m_bodyScroll = new QScrollArea(v);
    m_bodyScroll->setObjectName(QStringLiteral("bodyScroll"));
    m_bodyScroll->setFrameShape(QFrame::NoFrame);
    m_bodyScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_contentView = new QWidget;
    m_contentView->setObjectName(QStringLiteral("contentView"));
    m_contentView->setAttribute(Qt::WA_StyledBackground, true);
    m_bodyScroll->setWidget(m_contentView);
    // The content keeps the size that viewDidLayoutSubviews gives it; with a resizable widget the
    // scroll area would override that size.
    m_bodyScroll->setWidgetResizable(false);

    // The three helpers parent their widgets to m_contentView, so it has to exist first, and Qt
    // frees them with it.
    auto label = [this](const char* name) {
        auto* l = new QLabel(m_contentView);
        l->setObjectName(QLatin1String(name));
        return l;
    };
    auto field = [this](const char* name) {
        auto* f = new QLineEdit(m_contentView);
        f->setObjectName(QLatin1String(name));
        return f;
    };
    auto button = [this](const char* name, const QString& text) {
        auto* b = new QPushButton(text, m_contentView);
        b->setObjectName(QLatin1String(name));
        // Clicking a button leaves the keyboard focus in the field, which is why the connect and
        // list actions clear it themselves.
        b->setFocusPolicy(Qt::NoFocus);
        return b;
    };
    m_labelServerInformation = label("labelServerInformation");
    m_labelAddress = label("labelAddress");
    m_labelPort = label("labelPort");
    m_labelUserID = label("labelUserID");
    m_labelPassword = label("labelPassword");
    m_labelEncoding = label("labelEncoding");
    m_labelPassiveMode = label("labelPassiveMode");
    m_labelPrefix = label("labelPrefix");
    m_tfAddress = field("tfAddress");
    m_tfPort = field("tfPort");
    // A hint for on-screen keyboards, not a filter: other characters can still get in, so
    // saveFromFields checks the port.
    m_tfPort->setInputMethodHints(Qt::ImhDigitsOnly);
    m_tfUserID = field("tfUserID");
    m_tfPassword = field("tfPassword");
    m_tfPassword->setEchoMode(QLineEdit::Password);
    m_tfPrefix = field("tfPrefix");
    m_btnEncoding = button("btnEncoding", QString());
    connect(m_btnEncoding, &QPushButton::clicked, this, [this] { pressedBtnEncoding(); });
    m_swPassive = new platform::Switch(m_contentView);
    m_swPassive->setObjectName(QStringLiteral("swPassive"));
    m_swPassive->setOn(true);
    m_categoryFTP = m_labelPassiveMode; // the rows only one kind has
    m_categoryWEBDAV = m_labelPrefix;
    m_description = label("description");
    m_description->setWordWrap(true);
    m_btnOk = button("btnOk", tr_("Connect"));
    connect(m_btnOk, &QPushButton::clicked, this, [this] { pressedBtnConnect(); });
    m_btnAddConnect = button("btnAddConnect", tr_("AddConnect"));
    connect(m_btnAddConnect, &QPushButton::clicked, this, [this] { pressedActionAddConnect(); });
    m_btnEditConnect = button("btnEditConnect", tr_("EditConnect"));
    connect(m_btnEditConnect, &QPushButton::clicked, this, [this] { pressedActionEditConnect(); });
    m_btnDelete = button("btnDelete", tr_("Delete"));
    connect(m_btnDelete, &QPushButton::clicked, this, [this] { pressedActionDelete(); });
    m_btnClear = button("btnClear", tr_("Clear"));
    connect(m_btnClear, &QPushButton::clicked, this, [this] { pressedClear(); });
    m_btnAppearList = button("btnAppearList", tr_("SavedServers"));
    connect(m_btnAppearList, &QPushButton::clicked, this, [this] { pressedAppearList(); });
    // Return ends editing of the field and does not connect.
    for (QLineEdit* f : {m_tfAddress, m_tfPort, m_tfUserID, m_tfPassword, m_tfPrefix})
        connect(f, &QLineEdit::returnPressed, f, [f] { f->clearFocus(); });
    setView(v);
}

void ClientView::viewDidLoad() {
    m_labelAddress->setText(tr_("Address"));
    m_labelPort->setText(tr_("Port"));
    m_labelUserID->setText(tr_("UserID"));
    m_labelPassword->setText(tr_("ServerPassword"));
    m_labelEncoding->setText(tr_("Encoding"));
    m_labelPassiveMode->setText(tr_("Passive Mode"));
    m_labelPrefix->setText(tr_("URL Tag"));
    // setClientType may have run before the view existed, when applyType returned early, so the
    // type is applied again now.
    applyType();
    if (m_info) m_info->load();
    // The stored server is loaded but the form opens empty; this resets the widgets and local
    // choices, not m_info. updateSettings brings the loaded values into the fields.
    clearAllSettings();
}

void ClientView::applyType() {
    if (!isViewLoaded()) return;
    // Type 1 is WebDAV; any other value is laid out as FTP.
    const bool dav = m_clientType == 1;
    m_labelTitle->setText(tr_(dav ? "WebDAV Client" : "FTPClient"));
    m_labelServerInformation->setText(tr_(dav ? "WebDAV Server Information" : "FTPServerInformation"));
    m_description->setText(tr_(dav ? "WebDAVClientDesc" : "FTPClientDesc"));
    m_tfAddress->setPlaceholderText(dav ? QStringLiteral("WebDAV Server Address")
                                        : QStringLiteral("FTP Server Address"));
    m_tfPort->setPlaceholderText(placeholderPort());
    // The casts give the braced list a single element type, which a range-for needs. Encoding and
    // passive mode are FTP rows; the URL tag below is the WebDAV row.
    for (QWidget* w : {static_cast<QWidget*>(m_labelPassiveMode), static_cast<QWidget*>(m_swPassive),
                       static_cast<QWidget*>(m_labelEncoding), static_cast<QWidget*>(m_btnEncoding)})
        w->setVisible(!dav);
    m_labelPrefix->setVisible(dav);
    m_tfPrefix->setVisible(dav);
    // The two kinds have different rows, so whatever follows them has to move.
    viewDidLayoutSubviews();
}

void ClientView::viewDidLayoutSubviews() {
    if (!isViewLoaded()) return;
    const int W = view()->width(), H = view()->height();
    m_topBar->setGeometry(0, 0, W, 44);
    m_btnTopBack->setGeometry(0, 0, 140, 44);
    m_labelTitle->setGeometry(140, 0, std::max(0, W - 280), 44);
    m_bodyScroll->setGeometry(0, 44, W, std::max(0, H - 44));
    // A tablet caps the form at 676 pixels and keeps 20 free at both sides; elsewhere the full
    // width is used.
    const int cw = isPad() ? std::min(W - 40, 676) : W;
    // The content is centred on a tablet; the scroll area keeps its widget at the left, so the rows move instead.
    const int l = (isPad() ? (W - cw) / 2 : 0) + 16;
    // With the same tablet width, the fields start at 300 and are 676 - 32 - 110 = 534 wide,
    // ending at 834, 16 pixels inside the form's right edge.
    const int lw = 110, fx = l + lw, fw = cw - 32 - lw;
    int y = 12;
    m_labelServerInformation->setGeometry(l, y, cw - 32, 24);
    y += 30;
    // Captures y by reference because each row moves it down by its height plus 8, so the first
    // four rows start at 42, 86, 130 and 174.
    auto row = [&](QLabel* label, QWidget* w, int h = 36) {
        label->setGeometry(l, y, lw, h);
        w->setGeometry(fx, y, fw, h);
        y += h + 8;
    };
    row(m_labelAddress, m_tfAddress);
    row(m_labelPort, m_tfPort);
    row(m_labelUserID, m_tfUserID);
    row(m_labelPassword, m_tfPassword);
    const bool dav = m_clientType == 1;
    if (!dav) {
        row(m_labelEncoding, m_btnEncoding);
        m_labelPassiveMode->setGeometry(l, y, lw + 40, 36);
        m_swPassive->setGeometry(fx, y + 2, 51, 31);
        y += 44;
    } else {
        row(m_labelPrefix, m_tfPrefix);
    }
    m_description->setGeometry(l, y, cw - 32, 64);
    y += 70;
    // Two half-width buttons with a gap of 16 fill the row: for cw 320, 136 + 16 + 136 = 288, the
    // same as cw - 32.
    const int bw = (cw - 48) / 2;
    // Add takes the same place as Edit and Delete together; setClientMode shows one set and hides
    // the other.
    m_btnAddConnect->setGeometry(l, y, cw - 32, 40);
    m_btnEditConnect->setGeometry(l, y, bw, 40);
    m_btnDelete->setGeometry(l + 16 + bw, y, bw, 40);
    y += 48;
    m_btnOk->setGeometry(l, y, bw, 40);
    m_btnClear->setGeometry(l + 16 + bw, y, bw, 40);
    y += 48;
    m_btnAppearList->setGeometry(l, y, cw - 32, 40);
    y += 56;
    // y has summed up all rows and is now the content's height. A visible vertical scroll bar
    // takes 12 pixels off the width, since there is no horizontal scrolling to reach covered
    // parts.
    m_contentView->setGeometry(0, 0, std::max(0, W - (m_bodyScroll->verticalScrollBar()->isVisible() ? 12 : 0)), y);
    updateScroll();
}

void ClientView::updateScroll() {
    if (m_bodyScroll && m_contentView) m_contentView->resize(m_contentView->width(), m_contentView->height());
}

void ClientView::setClientType(int type) {
    m_clientType = type;
    // Created once and kept, so a later call changes only the tag. The tag decides which keys
    // ClientInfo uses and must be set before load().
    if (!m_info) m_info = std::make_shared<ClientInfo>();
    m_info->setTag(type == 1 ? QStringLiteral("WEBDAV") : QStringLiteral("FTP"));
    applyType();
}

QString ClientView::encodingLabel(int index) const {
    // Index 0 looks up the text "FTPEncoding0".
    return platform::localized(QStringLiteral("FTPEncoding%1").arg(index));
}

void ClientView::updateSettings() {
    if (!m_info || !isViewLoaded()) return;
    setField(m_tfAddress, m_info->address());
    setField(m_tfUserID, m_info->user());
    setField(m_tfPassword, m_info->password());
    // Port 0 means none is set, so the field stays empty and its placeholder shows.
    if (m_info->port() == 0)
        m_tfPort->clear();
    else
        setField(m_tfPort, QString::number(m_info->port()));
    if (m_clientType == 0) {
        m_nEncoding = m_info->encoding();
        m_btnEncoding->setText(encodingLabel(m_nEncoding));
        m_nPassive = m_info->passive();
        // 2 is passive and switches it on; 1 is active.
        m_swPassive->setOn(m_nPassive == 2);
    } else {
        setField(m_tfPrefix, m_info->prefix());
    }
}

void ClientView::setClientMode(int mode) {
    m_clientMode = mode;
    // Called for its side effect: the view must be built before the buttons below are used.
    view();
    const bool edit = mode == 1;
    m_btnAddConnect->setVisible(!edit);
    m_btnEditConnect->setVisible(edit);
    m_btnDelete->setVisible(edit);
    // Adding starts from an empty form, while editing keeps the values already in the fields.
    if (!edit) clearAllSettings();
}

void ClientView::clearAllSettings() {
    if (!isViewLoaded()) return;
    for (QLineEdit* f : {m_tfAddress, m_tfUserID, m_tfPassword, m_tfPort, m_tfPrefix})
        f->clear();
    m_nEncoding = 0;
    m_btnEncoding->setText(encodingLabel(0));
    m_nPassive = 2;
    m_swPassive->setOn(true);
}

void ClientView::updateBackTitle(const QString& text) {
    view();
    // Shown in both layouts: a desktop window has no other way back.
    m_btnTopBack->setText(QStringLiteral("‹ ") + text);
}

// Returns 1 after saving and -1 when there is no ClientInfo or the address is empty; in those
// cases nothing is saved, and the callers then neither connect nor close.
int ClientView::saveFromFields(bool edit) {
    if (!m_info) return -1;
    // A login typed into the address is kept in the user and password fields (the password in the keyring), never
    // in the saved address.
    const hub::FormLogin login =
        hub::loginOutOfAddress(m_tfAddress->text().trimmed(), m_tfUserID->text(), m_tfPassword->text());
    const QString address = login.address, user = login.user, password = login.password;
    if (address.isEmpty()) return -1;
    // The address differs when a login was split off; the fields are updated to show the separated
    // parts.
    if (address != m_tfAddress->text().trimmed()) {
        m_tfAddress->setText(address);
        m_tfUserID->setText(user);
        m_tfPassword->setText(password);
    }
    const QString prefix = m_tfPrefix->text();
    int port = m_tfPort->text().trimmed().toInt();
    // toInt gives 0 for an empty or non-numeric text, so "", "abc" and "70000" all fall back to 80
    // for WebDAV or 21 for FTP.
    if (port <= 0 || port > 65535) port = m_clientType == 1 ? 80 : 21;
    m_nPassive = m_swPassive->isOn() ? 2 : 1;
    // The line still carries the password here; ClientInfo moves it to the keyring when the line
    // is added or replaced.
    const QString line = ClientInfo::makeInfoLine(address, port, user, password, m_nEncoding, m_nPassive,
                                                  m_clientType == 1 ? prefix : QString());
    if (edit)
        m_info->editLine(line);
    else
        m_info->addLine(line);
    // The same values also become the current server, so the single save() below writes both the
    // list and the current settings.
    m_info->setAddress(address);
    m_info->setPort(port);
    m_info->setUser(user);
    m_info->setPassword(password);
    m_info->setEncoding(m_nEncoding);
    m_info->setPassive(m_nPassive);
    m_info->setPrefix(m_clientType == 1 ? prefix : QString());
    m_info->save();
    // Shows what was really saved, such as a default port in place of an invalid one.
    updateSettings();
    return 1;
}

int ClientView::addHistoryFromTextFiled() {
    return saveFromFields(false);
}

int ClientView::editHistoryFromTextFiled() {
    return saveFromFields(true);
}

void ClientView::pressedBtnConnect() {
    if (m_delegate) m_delegate->requestConnect(this);
    // Focus is cleared only when it lies inside this form, so a field elsewhere in the application
    // keeps it.
    if (QWidget* focus = QApplication::focusWidget(); focus && view()->isAncestorOf(focus)) focus->clearFocus();
}

void ClientView::pressedActionAddConnect() {
    if (addHistoryFromTextFiled() > 0) {
        // The delegate may close this form while connecting. QPointer turns null when the object
        // is deleted, and then no request to disappear is sent.
        QPointer<ClientView> self(this);
        pressedBtnConnect();
        if (self) pressedBack();
    }
}

void ClientView::pressedActionEditConnect() {
    if (editHistoryFromTextFiled() > 0) {
        QPointer<ClientView> self(this);
        pressedBtnConnect();
        if (self) pressedBack();
    }
}

void ClientView::pressedActionDelete() {
    // The line to delete is the one at index(). The store is written only if a line was removed,
    // but the form asks to close either way.
    if (m_info && m_info->removeLine(m_info->index())) m_info->save();
    pressedBack();
}

void ClientView::pressedBack() {
    if (m_delegate) m_delegate->requestDisappear(this);
}

void ClientView::pressedClear() {
    // Empties the texts only; unlike clearAllSettings it leaves the encoding and the passive
    // switch as they are.
    for (QLineEdit* f : {m_tfAddress, m_tfPort, m_tfUserID, m_tfPassword, m_tfPrefix})
        f->clear();
}

void ClientView::pressedBtnEncoding() {
    if (!m_subSetting) {
        m_subSetting = new shell::SubSettings;
        m_subSetting->setDelegate(this);
        // The menu gets the address of m_nEncoding and changes it directly; exitSubSetting picks
        // up the result.
        m_subSetting->setMenu(QStringLiteral("FTPEncoding"), &m_nEncoding);
    }
    QWidget* sv = m_subSetting->view();
    sv->setParent(view());
    sv->setGeometry(view()->rect());
    // Giving a widget a new parent hides it, so it has to be shown again and then raised above the
    // form.
    sv->show();
    sv->raise();
}

void ClientView::exitSubSetting(shell::SubSettings* list) {
    if (list != m_subSetting) return;
    // The call can come from inside the menu's own code, so deletion waits for the event loop.
    // Clearing the pointer makes the next press build a new menu.
    m_subSetting->deleteLater();
    m_subSetting = nullptr;
    // Changes the ClientInfo in memory; nothing is written to the store here.
    if (m_info) m_info->setEncoding(m_nEncoding);
    m_btnEncoding->setText(encodingLabel(m_nEncoding));
}

void ClientView::pressedAppearList() {
    if (QWidget* focus = QApplication::focusWidget(); focus && view()->isAncestorOf(focus)) focus->clearFocus();
    if (!m_serverList) {
        m_serverList = new ServerListViewController(this, QStringLiteral("FTPClientServerListViewController"), view());
        m_serverList->setDelegate(this);
    }
    // The list works on this form's own ClientInfo, not a copy, so a server chosen there is
    // current here too. It is set before refresh() so that the rows come from the right kind.
    m_serverList->setInfo(m_info);
    m_serverList->updateTitle(tr_(m_clientType == 1 ? "WebDAV Server List" : "FTPServerList"));
    m_serverList->view()->setGeometry(view()->rect());
    m_serverList->view()->show();
    m_serverList->view()->raise();
    m_serverList->refresh();
}

void ClientView::closeServerList(ServerListViewController* list) {
    if (list != m_serverList) return;
    m_serverList->view()->hide();
    m_serverList->deleteLater();
    m_serverList = nullptr;
    // Brings the current server, which the list may have changed in the shared ClientInfo, into
    // the fields.
    updateSettings();
}

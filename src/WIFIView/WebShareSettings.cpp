/*
 * Shares the Documents folder over HTTP and FTP through two screens, one for the ports and the FTP
 * encoding, the other for the running servers. The settings screen puts the ports into the shared
 * SettingValue and creates the status screen, which reads them as it starts the servers. The local
 * addresses are gathered on a separate thread and return by notification to the main thread, while
 * a 100 ms timer polls the transfer counters and turns them into texts. Closing runs the other
 * way: the status screen stops its servers first, then asks its delegate to remove it.
 */
#include "WIFIView/WebShareSettings.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/net/Interfaces.h"
#include "platform/ui/Orientation.h"
#include "sharing/FtpServer.h"
#include "sharing/HTTPServer.h"
#include "sharing/MyHTTPConnection.h"
#include "shell/ExtChecker.h"
#include "shell/SettingValue.h"
#include "shell/ShellStores.h"

#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace {

// Posted by localhostAddresses::list() with the address map as its object; the status screen
// observes it until the first map arrives.
const char* const kAddressesResolved = "LocalhostAdressesResolved";
const char* const kSubViewsRelease = "NotiFtpSubViewsRelease";
const char* const kEncodingViewClose = "NotiFtpEncodingSettingViewClose";
// The default ports stand in for a stored port of 0 and are also the placeholder texts of the port
// fields. updateSetting relies on both uses having the same number.
constexpr int kDefaultFtpPort = 2121;
constexpr int kDefaultHttpPort = 8080;

QString L(const char* key) {
    return platform::localized(QString::fromLatin1(key));
}

bool isPad() {
    return platform::Device::current().isPad();
}

// %1 takes the object name of the screen's root widget, so loadView must pass the same name it
// gives to setObjectName, or the background rule matches nothing. The role property picks the
// label colour.
const char* kScreenStyle = "QWidget#%1 { background-color: rgb(25,25,25); }"
                           " QLabel { color: #ececec; background: transparent; }"
                           " QLabel[role=\"comment\"] { color: rgb(170,170,175); }"
                           " QLabel[role=\"error\"] { color: rgb(240,96,86); }"
                           " QLineEdit { color: white; background: rgb(45,45,48); border: 1px solid #555;"
                           "   padding: 4px; }"
                           " QPushButton { color: white; background: rgba(255,255,255,30); border: none;"
                           "   border-radius: 4px; padding: 6px 12px; }"
                           " QWidget#topBar { background-color: #111112; }";

// The role is set before the label is first styled, so it needs no repolish here. A later change
// of role does, as in displayInfoUpdate. Selectable text lets the user copy an address.
QLabel* makeLabel(QWidget* parent, const char* name, const char* role = nullptr) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (role) l->setProperty("role", QString::fromLatin1(role));
    return l;
}

QPushButton* makeButton(QWidget* parent, const char* name, const QString& text) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(QString::fromLatin1(name));
    // Without focus of its own, a clicked button leaves the cursor in the port field and no
    // editingFinished comes from the click. The Start and OK handlers therefore save the fields
    // themselves.
    b->setFocusPolicy(Qt::NoFocus);
    return b;
}

// The top bar of both screens: Back on the left, the title, an optional button on the right.
QWidget* makeTopBar(QWidget* parent, QPushButton** back, QLabel** title, QPushButton** right,
                    const QString& rightText) {
    auto* bar = new QWidget(parent);
    bar->setObjectName(QStringLiteral("topBar"));
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setFixedHeight(44);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 6, 8, 6);
    *back = makeButton(bar, "btnBack", QStringLiteral("\u2039 ") + L("Back"));
    *title = new QLabel(bar);
    (*title)->setObjectName(QStringLiteral("labelTitle"));
    (*title)->setAlignment(Qt::AlignCenter);
    (*title)->setStyleSheet(QStringLiteral("font-size: 17px; font-weight: bold;"));
    row->addWidget(*back);
    row->addWidget(*title, 1);
    // A null `right` means no right-hand button, and then the pointer is not written to.
    if (right) {
        *right = makeButton(bar, "btnOk", rightText);
        row->addWidget(*right);
    } else {
        // An empty widget as wide as the Back button balances the row, so the stretched title
        // stays centred on the bar.
        auto* spacer = new QWidget(bar);
        spacer->setStyleSheet(QStringLiteral("background: transparent;"));
        spacer->setFixedWidth((*back)->sizeHint().width());
        row->addWidget(spacer);
    }
    return bar;
}

// The ports the servers can take here: a process without privileges cannot bind below 1024.
bool usablePort(long long port) {
    return port >= 1024 && port <= 65535;
}

} // namespace

// ---- addresses ----------------------------------------------------------------------------------------------------

QVariantMap localhostAddresses::addresses() {
    // Maps interface name to dotted IPv4 address. Interfaces with only other address families are
    // left out, and an interface with several IPv4 addresses keeps the last one listed, since
    // insert replaces.
    QVariantMap out;
    for (const platform::InterfaceAddress& a : platform::interfaceAddresses()) {
        if (a.family != AF_INET) continue;
        const uint32_t host = ntohl(a.ipv4);
        out.insert(QString::fromStdString(a.name), QStringLiteral("%1.%2.%3.%4")
                                                       .arg((host >> 24) & 0xff)
                                                       .arg((host >> 16) & 0xff)
                                                       .arg((host >> 8) & 0xff)
                                                       .arg(host & 0xff));
    }
    // This entry is added even when no interface has an address, so the map is never empty.
    // displayInfoUpdate can thus read an empty map as "not arrived yet".
    out.insert(QStringLiteral("www"), QStringLiteral("127.0.0.1"));
    return out;
}

void localhostAddresses::list() {
    // Called on the status screen's detached thread, so an observer has to move to the main thread
    // before it touches a widget.
    platform::NotificationCenter::defaultCenter().post(kAddressesResolved, addresses());
}

// ---- status texts -------------------------------------------------------------------------------------------------

WebShareProgressTexts webShareProgress(int32_t isUploading, uint64_t size, uint64_t done, const QString& path,
                                       const QString& documents, bool pad) {
    // Builds the texts from plain values and touches no widget or global state. The status is a
    // localization key, which updateTimer translates. A state of 1 means sending, 0 receiving.
    WebShareProgressTexts t;
    if (isUploading == 1) {
        t.status = size == done ? QStringLiteral("WifiSendDone")
                                : (pad ? QStringLiteral("WifiSendingiPad") : QStringLiteral("WifiSending"));
    } else if (isUploading == 0) {
        t.status = size == done ? QStringLiteral("WifiReceiveDone")
                                : (pad ? QStringLiteral("WifiReceivingiPad") : QStringLiteral("WifiReceiving"));
    } else {
        // Any other state, such as the -1 set when the screen loads, gives the idle text alone;
        // the sizes and the path are ignored.
        t.status = QStringLiteral("WifiStatus");
        return t;
    }
    const float S = static_cast<float>(size), P = static_cast<float>(done);
    // An empty or not yet sized transfer has no fraction to show.
    t.fraction = S > 0 ? std::min(1.0f, P / S) : 0.0f;
    t.showBar = true;
    // Capped at 100 in case more bytes are counted than the announced size. With 1048576 of
    // 3145728 bytes done the value is 33.3, cut to 33, and the text reads "33% 1.0 MB / 3.0 MB".
    const int percent = S > 0 ? static_cast<int>(std::min(100.0f, P * 100.0f / S)) : 0;
    // The unit follows the total size alone, so both numbers share it. The comparison is strict: a
    // file of exactly 1048576 bytes is shown as 1024.0 KB.
    if (S > 1048576.0f)
        t.progress = QString::asprintf("%2d%% %3.1f MB / %3.1f MB", percent, P / 1048576.0f, S / 1048576.0f);
    else if (S > 1024.0f)
        t.progress = QString::asprintf("%2d%% %3.1f KB / %3.1f KB", percent, P / 1024.0f, S / 1024.0f);
    else
        t.progress = QString::asprintf("%2d%% %d Byte / %d Byte", percent, static_cast<int>(P), static_cast<int>(S));
    // Without a slash the index is -1, so mid(0) takes the whole path as the file name and the
    // folder stays empty.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    t.filename = path.mid(slash + 1);
    QString folder = slash >= 0 ? path.left(slash + 1) : QString();
    // Shows the folder relative to the Documents root: with "/Docs" as root, "/Docs/a/b.txt" gives
    // the folder "/a/" and the name "b.txt". The folder keeps its closing slash, so a file
    // directly in the root shows "/".
    if (folder.length() > documents.length() && folder.startsWith(documents)) folder = folder.mid(documents.length());
    t.folder = folder;
    return t;
}

// ---- status screen ------------------------------------------------------------------------------------------------

WebShareController::WebShareController(platform::ViewController* parent, const QString& nib,
                                       WebShareControllerDelegate* delegate)
    : shell::BaseViewController(parent, nib), m_delegate(delegate) {
    // Runs in the body, when the base class and m_delegate are already initialised.
    attach();
}

// This form also names the widget that holds the screen's view. The settings screen uses it to
// place the status screen inside its own content.
WebShareController::WebShareController(platform::ViewController* parent, const QString& nib,
                                       WebShareControllerDelegate* delegate, QWidget* host)
    : shell::BaseViewController(parent, nib, host), m_delegate(delegate) {
    attach();
}

WebShareController::~WebShareController() {
    *m_alive = false;
    // The address thread may still post after this screen is gone. Removing the observer ends
    // delivery to it, and the flag cleared above stops a call already queued for the main thread.
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    // Sharing is still on when the screen is deleted without its Back button, as releaseSubViews
    // does. The servers are stopped here, and the delegate is not called.
    if (m_sharing) stopSharing();
}

void WebShareController::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("WebShareView"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QString::fromLatin1(kScreenStyle).arg(QStringLiteral("WebShareView")));
    auto* layout = new QVBoxLayout(v);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // No right-hand button is asked for. The title label comes back under the bar's common name
    // and is renamed on the next line.
    layout->addWidget(makeTopBar(v, &m_btnBack, &m_labelViewTitle, nullptr, QString()));
    m_labelViewTitle->setObjectName(QStringLiteral("labelViewTitle"));
    m_scrollView = new QScrollArea(v);
    m_scrollView->setObjectName(QStringLiteral("scrollView"));
    m_scrollView->setWidgetResizable(true);
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("shareContent"));
    content->setStyleSheet(QStringLiteral("QWidget#shareContent { background: transparent; }"));
    auto* col = new QVBoxLayout(content);
    col->setContentsMargins(20, 16, 20, 16);
    col->setSpacing(8);
    auto* httpHead = makeLabel(content, "labelHttpHead");
    httpHead->setText(QStringLiteral("Web"));
    httpHead->setStyleSheet(QStringLiteral("font-weight: bold;"));
    m_ipAddressLabel = makeLabel(content, "ipAddressLabel");
    m_ipAddressLabel->setStyleSheet(QStringLiteral("font-size: 17px;"));
    m_wifiComment = makeLabel(content, "wifiComment", "comment");
    auto* ftpHead = makeLabel(content, "labelFtpHead");
    ftpHead->setText(QStringLiteral("FTP"));
    ftpHead->setStyleSheet(QStringLiteral("font-weight: bold;"));
    m_ipAddressLabelFtp = makeLabel(content, "ipAddressLabelFtp");
    m_ipAddressLabelFtp->setStyleSheet(QStringLiteral("font-size: 17px;"));
    m_ftpComment = makeLabel(content, "ftpComment", "comment");
    m_labelReceive = makeLabel(content, "labelReceive");
    m_labelFolder = makeLabel(content, "labelFolder", "comment");
    m_labelFilename = makeLabel(content, "labelFilename");
    m_fileProgress = new QProgressBar(content);
    m_fileProgress->setObjectName(QStringLiteral("fileProgress"));
    // A range of 1000 matches updateTimer, which multiplies the fraction by 1000, and moves the
    // bar in finer steps than whole percents.
    m_fileProgress->setRange(0, 1000);
    m_fileProgress->setTextVisible(false);
    m_fileProgress->setFixedHeight(6);
    m_labelProgress = makeLabel(content, "labelProgress", "comment");
    // The addresses and their comments come first, then after a gap the live transfer lines that
    // updateTimer fills.
    for (QWidget* w : std::initializer_list<QWidget*>{httpHead, m_ipAddressLabel, m_wifiComment, ftpHead,
                                                      m_ipAddressLabelFtp, m_ftpComment})
        col->addWidget(w);
    col->addSpacing(16);
    for (QWidget* w : std::initializer_list<QWidget*>{m_labelReceive, m_labelFolder, m_labelFilename, m_fileProgress,
                                                      m_labelProgress})
        col->addWidget(w);
    col->addStretch(1);
    // The scroll area takes ownership of the content widget and everything in it.
    m_scrollView->setWidget(content);
    layout->addWidget(m_scrollView, 1);
    setView(v);
}

// Leaves m_theServer set only when the server listens. A null pointer therefore means "FTP is not
// running", which startStop uses to decide on another try and displayInfoUpdate to choose the
// error text.
bool WebShareController::startFtp() {
    SettingValue* s = GetSettingValue();
    // The server is already listening, or has failed to, when the constructor returns; there is no
    // separate start call. m_baseDir must be set before this point.
    m_theServer = std::make_unique<FtpServer>(s->ftpPort, m_baseDir, nullptr);
    m_theServer->setClientEncoding(TranslateEncodingValue(s->ftpEncoding));
    m_theServer->setChangeRoot(true);
    if (m_theServer->isListening()) {
        m_ftpError.clear();
        return true;
    }
    // The reason is copied out before reset() destroys the server that holds it.
    m_ftpError = m_theServer->listenError();
    std::fprintf(stderr, "sharing: FTP server cannot listen on port %d: %s\n", s->ftpPort, qPrintable(m_ftpError));
    m_theServer.reset();
    return false;
}

void WebShareController::viewDidLoad() {
    shell::stores::setKeepAlive(1);
    m_sharing = true;
    m_labelViewTitle->setText(L("HTTPTitle"));
    m_ipAddressLabel->clear();
    m_wifiComment->setText(L("WifiChecking"));
    m_ipAddressLabelFtp->clear();
    m_ftpComment->clear();
    connect(m_btnBack, &QPushButton::clicked, this, [this] { btnBackClicked(); });
    // The servers take every path against the Documents root themselves; the working folder stays as it is.
    isUploading = -1;
    m_httpServer = std::make_unique<HTTPServer>();
    m_httpServer->setType(QStringLiteral("_http._tcp."));
    // The factory makes one MyHTTPConnection for a socket and hands the server along with it.
    m_httpServer->setConnectionClass(
        [](platform::Socket* s, HTTPServer* server) { return new MyHTTPConnection(s, server); });
    // Has to come before startFtp(), which serves this folder, and before the first timer tick,
    // which cuts it off the shown path.
    m_baseDir = ExtChecker::getDocumentPath();
    m_httpServer->setDocumentRoot(m_baseDir);

    // The callbacks hold the flag weakly. A queued call finds either the flag cleared by the
    // destructor or no flag at all, and then does not use `this`.
    std::weak_ptr<bool> alive = m_alive;
    platform::NotificationCenter::defaultCenter().addObserver(this, kAddressesResolved,
                                                              [this, alive](const platform::Notification& n) {
                                                                  // The map is copied on the posting thread, because
                                                                  // the notification is only a reference that need not
                                                                  // outlive this callback.
                                                                  const QVariantMap found = n.object.toMap();
                                                                  platform::dispatchMain([this, alive, found] {
                                                                      if (auto a = alive.lock(); a && *a)
                                                                          displayInfoUpdate(&found);
                                                                  });
                                                              });
    // Started after the observer is registered, since the addresses are posted once and an early
    // post would be missed. The thread captures nothing of the screen, so detaching it ties it to
    // no lifetime here.
    std::thread([] { localhostAddresses::list(); }).detach();

    if (!m_timer) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, [this] { updateTimer(); });
        m_timer->start(100);
    }
    // If this attempt fails, startStop(true) below finds m_theServer null and tries once more
    // before the screen reports the error.
    startFtp();
    startStop(true);
    // Idling is the desktop's business here: nothing to hold off.
}

// Turning on reads the web port from the settings afresh. A web server that cannot listen does not
// hold back the FTP server: each keeps its own error text, and an empty one means it started.
void WebShareController::startStop(bool on) {
    if (on) {
        m_httpServer->setPort(static_cast<quint16>(GetSettingValue()->httpPort));
        QString error;
        if (!m_httpServer->start(&error)) {
            m_httpError = error.isEmpty() ? QStringLiteral("cannot listen") : error;
            std::fprintf(stderr, "sharing: web server cannot listen on port %d: %s\n",
                         static_cast<quint16>(GetSettingValue()->httpPort), qPrintable(m_httpError));
        } else {
            m_httpError.clear();
        }
        // Both servers run whenever sharing is on, so the FTP address shown is always reachable.
        if (!m_theServer) startFtp();
        // Shows the outcome of the start if the addresses are already known. If not, this returns
        // early, and the outcome appears when they arrive.
        displayInfoUpdate(nullptr);
    } else {
        m_httpServer->stop();
        stopFtpServer();
    }
}

void WebShareController::displayInfoUpdate(const QVariantMap* addresses) {
    // The addresses are taken once. A call without them (the servers starting) must not stop the wait for them,
    // or a slow address thread would leave the screen without addresses.
    if (addresses) {
        // One map is enough, so the observer is dropped; later calls with null reuse the stored
        // copy.
        platform::NotificationCenter::defaultCenter().removeObserver(this, kAddressesResolved);
        m_addresses = *addresses;
    }
    if (m_addresses.isEmpty()) return;
    SettingValue* s = GetSettingValue();
    // Narrowed the same way as in startStop, so the web port shown is the number given to the
    // server.
    const int httpPort = static_cast<quint16>(s->httpPort);
    const int ftpPort = static_cast<quint16>(s->ftpPort);
    const QString wifi = QString::fromStdString(platform::wifiInterfaceName());
    QString address = wifi.isEmpty() ? QString() : m_addresses.value(wifi).toString();
    // Being on the cellular network while its use is switched off ends here, before any address is
    // put on screen.
    if (s->useCellular == 0 && GetGlobalValue()->onCellular.load() != 0) {
        m_wifiComment->setText(L("WifiErrorComment"));
        m_ftpComment->clear();
        return;
    }
    // Without a Wi-Fi address the first cellular interface is taken. The map is sorted by name, so
    // the choice does not depend on the order in which the system lists the interfaces.
    if (address.isEmpty()) {
        for (auto it = m_addresses.cbegin(); it != m_addresses.cend(); ++it)
            if (platform::isCellularInterface(it.key().toStdString())) {
                address = it.value().toString();
                break;
            }
    }
    if (address.isEmpty()) {
        m_ipAddressLabel->clear();
        m_ipAddressLabelFtp->clear();
        m_wifiComment->setText(L("WifiNoAddress"));
        m_ftpComment->clear();
        return;
    }
    // The buffer is zeroed and one byte is held back from gethostname, so a name cut to fit still
    // ends in a null.
    char host[256] = {};
    gethostname(host, 255);
    // Two ways to reach the same server: by number, and by the .local name for clients that
    // resolve local names.
    m_ipAddressLabel->setText(
        QString::asprintf("http://%s:%d \nhttp://%s.local:%d", qPrintable(address), httpPort, host, httpPort));
    m_ipAddressLabelFtp->setText(
        QString::asprintf("ftp://%s:%d \nftp://%s.local:%d", qPrintable(address), ftpPort, host, ftpPort));
    // A server that could not listen says so in place of its instructions.
    auto inUse = [](int port) { return L("WifiPortInUse").replace(QStringLiteral("%d"), QString::number(port)); };
    // The web server object stays after a failed start, so its error text alone decides. The FTP
    // server is dropped on failure or stop, so the pointer is checked as well.
    const bool httpOk = m_httpError.isEmpty(), ftpOk = m_ftpError.isEmpty() && m_theServer;
    m_wifiComment->setProperty("role", httpOk ? "comment" : "error");
    m_ftpComment->setProperty("role", ftpOk ? "comment" : "error");
    m_wifiComment->setText(httpOk ? L("WifiOKComment") : inUse(httpPort));
    m_ftpComment->setText(ftpOk ? L("FTPOKComment") : inUse(ftpPort));
    // Qt does not re-evaluate property selectors in a style sheet when a property changes. Without
    // unpolish and polish the comment would keep the colour of its former role.
    for (QLabel* l : {m_wifiComment, m_ftpComment}) {
        l->style()->unpolish(l);
        l->style()->polish(l);
    }
}

void WebShareController::updateTimer() {
    const bool pad = platform::Device::current().isPad();
    // The state is read once, so the direction, the path and both sizes of this tick belong to the
    // same choice even if a transfer changes it meanwhile.
    const int32_t state = isUploading;
    const bool sending = state == 1;
    const QString path = QString::fromUtf8(sending ? downdFilenameUTF8 : uploadFilenameUTF8);
    // Sending to a client uses the "down" counters and any other state the "up" ones. When idle
    // the "up" values are passed too, but webShareProgress ignores them.
    const WebShareProgressTexts t = webShareProgress(state, sending ? downFileSize : upFileSize,
                                                     sending ? downProgress : upProgress, path, m_baseDir, pad);
    m_labelReceive->setText(L(t.status.toLatin1().constData()));
    m_labelFolder->setText(t.folder);
    m_labelFilename->setText(t.filename);
    m_labelProgress->setText(t.progress);
    // A fraction of 0.25 sets the bar to 250 of 1000.
    m_fileProgress->setValue(static_cast<int>(t.fraction * 1000));
    m_fileProgress->setVisible(t.showBar);
}

void WebShareController::stopFtpServer() {
    if (m_theServer) m_theServer->stopFtpServer();
    // Dropping the object lets startStop(true) build a new one from the current port and encoding.
    // A call with no server does nothing.
    m_theServer.reset();
}

// Can be called again: missing servers are skipped and a stopped timer stays stopped. Clearing
// m_sharing tells the destructor that nothing is left to do, and the keep-alive set in viewDidLoad
// is given back.
void WebShareController::stopSharing() {
    if (m_httpServer) m_httpServer->stop();
    stopFtpServer();
    if (m_timer) m_timer->stop();
    shell::stores::setKeepAlive(0);
    m_sharing = false;
}

void WebShareController::btnBackClicked() {
    stopSharing();
    // The delegate comes last because it may arrange for this screen to be deleted; nothing of the
    // screen is used after the call.
    if (m_delegate) m_delegate->requestCloseWebShareController();
}

// With the landscape setting off every orientation is accepted; with it on, only the landscape
// ones.
bool WebShareController::shouldAutorotateToInterfaceOrientation(int orientation) const {
    if (!shell::stores::useLandscape()) return true;
    return platform::isLandscape(orientation);
}

// Returns the port actually in use, or 0 when the FTP server is not listening.
quint16 WebShareController::ftpListeningPort() const {
    return m_theServer && m_theServer->isListening() ? m_theServer->listeningPort() : 0;
}

// A web server that failed to start still exists and has a port, so the error text and m_sharing
// are checked before that port is reported.
quint16 WebShareController::httpListeningPort() const {
    return m_httpServer && m_httpError.isEmpty() && m_sharing ? m_httpServer->port() : 0;
}

// ---- settings screen ----------------------------------------------------------------------------------------------

WebShareSettings::WebShareSettings(platform::ViewController* parent, const QString& nib,
                                   WebShareSettingsDelegate* delegate)
    : shell::BaseViewController(parent, nib), m_delegate(delegate) {
    attach();
}

WebShareSettings::~WebShareSettings() {
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    // Deletes the sub-screens while this object is still whole. A running status screen stops its
    // servers in its own destructor.
    releaseSubViews();
}

void WebShareSettings::loadView() {
    auto* v = new QWidget;
    v->setObjectName(QStringLiteral("WebShareSettings"));
    v->setAttribute(Qt::WA_StyledBackground, true);
    v->setStyleSheet(QString::fromLatin1(kScreenStyle).arg(QStringLiteral("WebShareSettings")));
    auto* layout = new QVBoxLayout(v);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(makeTopBar(v, &m_btnBack, &m_labelTitle, &m_btnOk, QStringLiteral("OK")));
    m_scrollView = new QScrollArea(v);
    m_scrollView->setObjectName(QStringLiteral("scrollView"));
    m_scrollView->setFrameShape(QFrame::NoFrame);
    m_scrollView->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_scrollView->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    m_contentView = new QWidget;
    m_contentView->setObjectName(QStringLiteral("contentView"));
    m_contentView->setStyleSheet(QStringLiteral("QWidget#contentView { background: transparent; }"));
    auto* grid = new QGridLayout(m_contentView);
    grid->setContentsMargins(20, 16, 20, 16);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    m_labelSubTitle = makeLabel(m_contentView, "labelSubTitle");
    m_labelSubTitle->setStyleSheet(QStringLiteral("font-weight: bold;"));
    m_labelFTPPort = makeLabel(m_contentView, "labelFTPPort");
    m_labelFTPEncoding = makeLabel(m_contentView, "labelFTPEncoding");
    m_labelHTTPPort = makeLabel(m_contentView, "labelHTTPPort");
    m_labelDesc = makeLabel(m_contentView, "labelDesc", "comment");
    m_labelError = makeLabel(m_contentView, "labelError", "error");
    m_tfFTPPort = new QLineEdit(m_contentView);
    m_tfFTPPort->setObjectName(QStringLiteral("tfFTPPort"));
    // More than a hint: updateSetting compares the stored port with this text and leaves the field
    // empty when they match.
    m_tfFTPPort->setPlaceholderText(QString::number(kDefaultFtpPort));
    m_tfHTTPPort = new QLineEdit(m_contentView);
    m_tfHTTPPort->setObjectName(QStringLiteral("tfHTTPPort"));
    m_tfHTTPPort->setPlaceholderText(QString::number(kDefaultHttpPort));
    m_btnFTPServerEncoding = makeButton(m_contentView, "btnFTPServerEncoding", QString());
    m_btnStart = makeButton(m_contentView, "btnStart", L("ShareStart"));
    grid->addWidget(m_labelSubTitle, 0, 0, 1, 2);
    grid->addWidget(m_labelFTPPort, 1, 0);
    grid->addWidget(m_tfFTPPort, 1, 1);
    grid->addWidget(m_labelFTPEncoding, 2, 0);
    grid->addWidget(m_btnFTPServerEncoding, 2, 1);
    grid->addWidget(m_labelHTTPPort, 3, 0);
    grid->addWidget(m_tfHTTPPort, 3, 1);
    grid->addWidget(m_labelError, 4, 0, 1, 2);
    grid->addWidget(m_labelDesc, 5, 0, 1, 2);
    grid->addWidget(m_btnStart, 6, 0, 1, 2);
    grid->setRowStretch(7, 1);
    grid->setColumnStretch(1, 1);
    m_scrollView->setWidget(m_contentView);
    // On a pad the content keeps the size that viewDidLayoutSubviews gives it and is centred;
    // elsewhere the scroll area stretches it to its own width.
    m_scrollView->setWidgetResizable(!isPad());
    layout->addWidget(m_scrollView, 1);
    setView(v);
}

void WebShareSettings::viewDidLoad() {
    auto& center = platform::NotificationCenter::defaultCenter();
    // Both notifications are dropped again in the destructor, which these callbacks need because
    // they capture `this` without a guard.
    center.addObserver(this, kSubViewsRelease, [this](const platform::Notification&) { releaseSubViews(); });
    center.addObserver(this, kEncodingViewClose, [this](const platform::Notification&) { closeSubSetting(); });
    m_labelTitle->setText(L("HTTPTitle"));
    m_labelSubTitle->setText(L("HTTPSetting"));
    m_labelFTPPort->setText(L("FTPPort"));
    m_labelFTPEncoding->setText(L("FTPEncoding"));
    m_labelHTTPPort->setText(L("HTTPPort"));
    m_labelDesc->setText(L("HTTPServerDesc"));
    connect(m_btnBack, &QPushButton::clicked, this, [this] { btnBackClicked(); });
    connect(m_btnOk, &QPushButton::clicked, this, [this] { btnOkClicked(); });
    connect(m_btnStart, &QPushButton::clicked, this, [this] { btnStartClicked(); });
    connect(m_btnFTPServerEncoding, &QPushButton::clicked, this, [this] { btnFTPServerEncodingClicked(); });
    for (QLineEdit* field : {m_tfFTPPort, m_tfHTTPPort}) {
        connect(field, &QLineEdit::returnPressed, this, [this, field] { saveSetting(field); });
        connect(field, &QLineEdit::editingFinished, this, [this, field] { saveSetting(field); });
    }
    if (isPad()) m_isScrolled = 1;
    updateSetting();
}

void WebShareSettings::viewWillAppear(bool) {
    if (isPad()) m_isScrolled = 1;
    updateSetting();
}

void WebShareSettings::viewWillDisappear(bool) {
    // The port fields and the encoding list change only the shared SettingValue, so it is written
    // out when the screen is left, as it also is on Start, OK and Back.
    WriteSettingValue();
}

void WebShareSettings::viewDidLayoutSubviews() {
    if (!m_contentView || !m_scrollView) return;
    if (!isPad()) return;
    const int w = view()->width();
    // Leaves 20 on each side up to a width of 676: a view 700 wide gives 660, and from 716 on the
    // content stays at 676. The two cases meet at 716, so there is no jump.
    const int cw = w < 716 ? w - 40 : 676;
    const int ch = std::max(m_contentView->sizeHint().height(), 520);
    m_contentView->resize(cw, ch);
}

void WebShareSettings::updateSetting() {
    SettingValue* s = GetSettingValue();
    // A stored port of 0 counts as not set and is replaced in the shared settings, so the servers
    // get the default as well.
    if (s->ftpPort == 0) s->ftpPort = kDefaultFtpPort;
    if (s->httpPort == 0) s->httpPort = kDefaultHttpPort;
    auto show = [](QLineEdit* field, int port) {
        const QString text = QString::asprintf("%d", port);
        // A default port appears as the placeholder: 2121 in the FTP field leaves it empty, while
        // 3000 is written out.
        field->setText(text == field->placeholderText() ? QString() : text);
    };
    show(m_tfFTPPort, s->ftpPort);
    show(m_tfHTTPPort, s->httpPort);
    // The stored number completes the localization key, so encoding 2 looks up "FTPEncoding2".
    m_btnFTPServerEncoding->setText(platform::localized(QStringLiteral("FTPEncoding%1").arg(s->ftpEncoding)));
}

bool WebShareSettings::saveSetting(QLineEdit* field) {
    if (!field || (field != m_tfFTPPort && field != m_tfHTTPPort)) return false;
    SettingValue* s = GetSettingValue();
    // A reference to the port that belongs to the field lets the rest of the method serve both
    // fields.
    int32_t& stored = field == m_tfFTPPort ? s->ftpPort : s->httpPort;
    field->clearFocus();
    const QString text = field->text().trimmed();
    // An empty field is accepted and changes nothing. This is what lets Start and OK go on when a
    // default port is shown by its placeholder.
    if (text.isEmpty()) return true;
    bool ok = false;
    // Parsed wider than a port, so 70000 arrives intact and is turned down by its range. Text that
    // is no number, or is too big even for this type, clears `ok`.
    const long long port = text.toLongLong(&ok);
    if (!ok || !usablePort(port)) {
        // Refused: the stored port stays and the field shows it again.
        m_labelError->setText(L("WifiPortInvalid"));
        field->setText(QString::asprintf("%d", stored));
        return false;
    }
    m_labelError->clear();
    // The narrowing loses nothing, since usablePort has limited the value to 1024 to 65535.
    stored = static_cast<int32_t>(port);
    field->setText(QString::asprintf("%d", stored));
    return true;
}

void WebShareSettings::showSubsettingView() {
    // The list is made on first opening and is null again once closed. It has no parent here, so
    // this screen has to delete it.
    if (!m_subSetting) {
        m_subSetting = new shell::SubSettings();
        m_subSetting->setDelegate(this);
        // The list reads and writes the encoding in the shared settings directly, so closing it
        // needs no value handed back.
        m_subSetting->setMenu(
            QStringLiteral("FTPEncoding"), [] { return GetSettingValue()->ftpEncoding; },
            [](int32_t v) { GetSettingValue()->ftpEncoding = v; });
    }
    QWidget* list = m_subSetting->view();
    // setParent hides a widget, so show() must follow it. raise() then puts the list above the
    // scroll area that was added earlier.
    list->setParent(view());
    list->setGeometry(view()->rect());
    list->show();
    list->raise();
}

void WebShareSettings::btnFTPServerEncodingClicked() {
    showSubsettingView();
}

// Reached both from the list's delegate call and from the notification. A second call finds no
// list and just refreshes the fields, which also puts the chosen encoding on the button.
void WebShareSettings::closeSubSetting() {
    if (m_subSetting) {
        // Hidden at once because deleteLater waits for the event loop.
        m_subSetting->view()->hide();
        m_subSetting->deleteLater(); // the list's own Back may be the caller
        m_subSetting = nullptr;
    }
    updateSetting();
}

void WebShareSettings::exitSubSetting(shell::SubSettings*) {
    closeSubSetting();
}

void WebShareSettings::showWebShareView() {
    // One status screen at a time: a second set of servers would compete for the same ports.
    if (m_webShare) return;
    // On a pad the status screen covers the settings content inside the scroll area; elsewhere it
    // covers the whole view.
    QWidget* host = isPad() ? m_contentView : view();
    const QString nib = isPad() ? QStringLiteral("WebShareView_iPad") : QStringLiteral("WebShareView");
    // This screen is both the parent and the delegate, so the status screen's Back ends in
    // requestCloseWebShareController.
    auto* screen = new WebShareController(this, nib, this, host);
    screen->setWantFullScreen(true);
    screen->view()->setGeometry(host->rect());
    screen->view()->show();
    screen->view()->raise();
    m_webShare = screen;
}

void WebShareSettings::btnStartClicked() {
    // Both fields are saved before either result is tested; joining the calls with && would skip
    // the second after a refused first.
    const bool ftpOk = saveSetting(m_tfFTPPort);
    const bool httpOk = saveSetting(m_tfHTTPPort);
    if (!ftpOk || !httpOk) return;
    WriteSettingValue();
    showWebShareView();
}

// Stores the same values as Start but leaves it to the delegate to show the sharing screen,
// instead of opening one inside this screen.
void WebShareSettings::btnOkClicked() {
    const bool ftpOk = saveSetting(m_tfFTPPort);
    const bool httpOk = saveSetting(m_tfHTTPPort);
    if (!ftpOk || !httpOk) return;
    WriteSettingValue();
    if (m_delegate) m_delegate->requestShowWebShareView();
}

void WebShareSettings::stopWebShare() {
    // Goes through the screen's own Back, which stops the servers and then calls
    // requestCloseWebShareController, where m_webShare is cleared.
    if (m_webShare) m_webShare->btnBackClicked();
}

void WebShareSettings::btnBackClicked() {
    // Sharing ends before the settings are written and the delegate is told, so no server is left
    // running behind a closed screen.
    stopWebShare();
    WriteSettingValue();
    if (m_delegate) m_delegate->requestCloseWebShareSetting();
}

void WebShareSettings::requestCloseWebShareController() {
    if (!m_webShare) return;
    WebShareController* screen = m_webShare;
    // Cleared before the deferred deletion, so showWebShareView can open a new screen without
    // waiting for the old one to go.
    m_webShare = nullptr;
    screen->view()->hide();
    screen->deleteLater(); // its own Back is the caller
}

// Deletes at once, unlike the two close methods, so it must not be reached from a handler of
// either sub-screen. Clearing the pointers makes a second call, such as the destructor's after the
// notification, do nothing.
void WebShareSettings::releaseSubViews() {
    if (m_webShare) {
        delete m_webShare.data();
        m_webShare = nullptr;
    }
    if (m_subSetting) {
        delete m_subSetting;
        m_subSetting = nullptr;
    }
}

// ksn.h first: its queue has a field named like a Qt keyword.
#include "netfile/ksn.h"

#include "WIFIView/NetFolderExplorer.h"

#include "WIFIView/HubRules.h"
#include "WIFIView/NetDriveHandler.h"
#include "netfile/ftp_reader.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/ThreadPriority.h"
#include "platform/ui/Graphics.h"
#include "platform/ui/Tag.h"
#include "player/SubtitleEncodingView.h"
#include "player/SubtitleParser.h"
#include "shell/ExtChecker.h"
#include "shell/MainViewController.h"
#include "shell/NetworkUtil.h"

#include <QUrl>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Most bytes of a subtitle that fetchSubtitle hands on, whatever the source. Longer files are cut
// there, so the parser may be given a text that ends in mid-line.
constexpr int kSubtitleLimit = 512000;

bool isPad() {
    return platform::Device::current().isPad();
}

} // namespace

NetFolderExplorer::NetFolderExplorer(platform::ViewController* parent, NetFolderExplorerDelegate* requestor)
    : FolderView(parent), m_requestor(requestor) {
    // The base class asks its delegate while its view loads, so the delegate is set first.
    setDelegate(this);
    // Called from this constructor's body, when the base part and the member initialisers are
    // done, so virtual calls made during it reach the overrides of this class and find its button
    // pointers null and not undefined.
    attach();
}

NetFolderExplorer::~NetFolderExplorer() {
    // Drops the delayed Dropbox checks that were queued with performAfter under this object. Their
    // lambdas also test a QPointer, so one that still ran would do nothing.
    platform::cancelPerforms(this);
}

void NetFolderExplorer::viewDidLoad() {
    FolderView::viewDidLoad();
    // These options follow the base class's viewDidLoad, so nothing it sets there can override
    // them. Selecting, locking, renaming and deleting folders or files are off because the entries
    // belong to a remote source; selection mode starts off and is entered through the top button.
    setIsSelectionMode(false);
    setEnableFolderSelect(false);
    setEnableFolderLock(false);
    setEnableRename(false);
    setDisplayFolderDate(false);
    setEnableDisplayStatus(true);
    setEnableFileDelete(false);
}

void NetFolderExplorer::viewDidLayoutSubviews() {
    FolderView::viewDidLayoutSubviews();
    // The phone's 40-point slot is too narrow for the "%d Files" title: the button grows to the left.
    if (m_btnDownload && !isPad()) {
        // QRect::right() is the last pixel inside, hence the + 1. A slot at x 270 and 40 wide has
        // right() 309, so the button moves to 310 - 84 = 226 and still ends at 310. Since the
        // right edge is kept, a second pass gives the same result.
        const QRect r = m_btnDownload->geometry();
        m_btnDownload->setGeometry(r.right() + 1 - 84, r.y(), 84, r.height());
    }
}

// The tag tells buttons apart within one bar only: on a pad btnSort and btnSelectAll both carry
// 2000, the first in the normal bar and the second in the select bar.
QPushButton* NetFolderExplorer::makeButton(QWidget* bar, const char* name, const QString& image, int tag) {
    auto* b = new QPushButton(bar);
    b->setObjectName(QLatin1String(name));
    b->setFocusPolicy(Qt::NoFocus);
    b->setFlat(true);
    b->setIconSize(QSize(36, 36));
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; color: rgb(200,200,200);"
                                    " font-size: 24px; }"
                                    "QPushButton:pressed { background: rgba(255,255,255,60); }"));
    platform::setTag(b, tag);
    setImage(b, image);
    b->show();
    return b;
}

void NetFolderExplorer::setImage(QPushButton* button, const QString& image) {
    // A QIcon does not tell which picture it came from, so the name is kept as a property for
    // imageOf to read back. Change pictures through this method, or the two drift apart.
    button->setProperty("imageName", image);
    button->setIcon(platform::buttonIcon(image));
}

QString NetFolderExplorer::imageOf(QPushButton* button) {
    return button ? button->property("imageName").toString() : QString();
}

// Fills the two bars and wires the top button, which the caller made and passes in. The Back and
// Home buttons are made on the phone only; on a pad their pointers stay null, and
// updateControlMenu depends on that test.
void NetFolderExplorer::setControlMenu(QWidget* normalBar, QWidget* selectBar, QPushButton* topButton) {
    const bool pad = isPad();
    m_btnSort =
        makeButton(normalBar, "btnSort", QStringLiteral("002_explorer_bottom_button_search.png"), pad ? 2000 : 1000);
    connect(m_btnSort, &QPushButton::clicked, this, [this] { pressedSort(); });
    m_btnRefresh = makeButton(normalBar, "btnRefresh", QStringLiteral("002_explorer_bottom_button_refresh.png"),
                              pad ? 2001 : 1001);
    connect(m_btnRefresh, &QPushButton::clicked, this, [this] { pressedRefresh(); });
    if (!pad) {
        m_btnBackbottom =
            makeButton(normalBar, "btnBackbottom", QStringLiteral("002_explorer_bottom_button_back_iphone.png"), 1002);
        connect(m_btnBackbottom, &QPushButton::clicked, this, [this] { pressedBottomBack(); });
        m_btnHome = makeButton(normalBar, "btnHome", QStringLiteral("003_wifi_bottom_button_home_iphone.png"), 1003);
        // A button whose picture gives no icon shows a character in its place; the exit and top
        // buttons do the same.
        if (m_btnHome->icon().isNull()) m_btnHome->setText(QStringLiteral("⌂"));
        connect(m_btnHome, &QPushButton::clicked, this, [this] { pressedHome(); });
    }
    m_btnExit =
        makeButton(normalBar, "btnExit", QStringLiteral("003_wifi_bottom_button_close_iphone.png"), pad ? 3000 : 1004);
    if (m_btnExit->icon().isNull()) m_btnExit->setText(QStringLiteral("✕"));
    connect(m_btnExit, &QPushButton::clicked, this, [this] { pressedExit(); });
    m_btnSelectAll =
        makeButton(selectBar, "btnSelectAll", QStringLiteral("002_explorer_bottom_button_selectall.png"), 2000);
    connect(m_btnSelectAll, &QPushButton::clicked, this, [this] { pressedSelectAll(); });
    m_btnDownload = makeButton(selectBar, "btnDownload", QStringLiteral("003_wifi_ftp_button_down.png"), 4000);
    QFont bold = m_btnDownload->font();
    bold.setBold(true);
    bold.setPixelSize(15);
    m_btnDownload->setFont(bold);
    // Replaces the sheet from makeButton, whose 24px font size would win over the bold 15-pixel
    // font set just above.
    m_btnDownload->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; "
                                                "color: rgb(200,200,200); }"
                                                "QPushButton:pressed { background: rgba(255,255,255,60); }"));
    // Stays hidden until updateControlMenu finds at least one selected entry.
    m_btnDownload->hide();
    connect(m_btnDownload, &QPushButton::clicked, this, [this] { pressedDownload(); });
    m_topButtonLink = topButton;
    setImage(m_topButtonLink, QStringLiteral("003_wifi_ftp_button_down.png"));
    if (m_topButtonLink->icon().isNull()) {
        m_topButtonLink->setText(QStringLiteral("↓"));
        // Added to the sheet the button already has, so the look given by its maker is kept apart
        // from size and colour.
        m_topButtonLink->setStyleSheet(m_topButtonLink->styleSheet() +
                                       QStringLiteral("QPushButton { font-size: 24px; color: #e0433a; }"));
    }
    connect(m_topButtonLink, &QPushButton::clicked, this, [this] { pressedTopButton(); });
}

// Flips selection mode first and then draws the button from the new state: a done mark while
// selecting, the download arrow otherwise. The text is emptied when an icon exists, so a fallback
// character never stands beside a picture.
void NetFolderExplorer::pressedTopButton() {
    toggleSelectionMode();
    if (!m_topButtonLink) return;
    const bool on = isSelectionMode();
    setImage(m_topButtonLink,
             on ? QStringLiteral("002_explorer_top_icon_done.png") : QStringLiteral("003_wifi_ftp_button_down.png"));
    if (m_topButtonLink->icon().isNull())
        m_topButtonLink->setText(on ? QStringLiteral("✓") : QStringLiteral("↓"));
    else
        m_topButtonLink->setText(QString());
}

void NetFolderExplorer::pressedRefresh() {
    // A remote source's root is the empty path, which the library's own refresh passes over: list it again too
    // (at a DLNA server list that is a new search).
    if (currentPath().isEmpty()) {
        requestNavigatePath(QString());
        updateControlMenu();
        return;
    }
    doRefresh();
}

void NetFolderExplorer::pressedExit() {
    if (m_requestor) m_requestor->exitFolderExplorer(this);
}

// Home is the handle's prefix and not always the empty path: with a prefix of "/dav/" this lists
// "/dav/". Without a handle or a prefix it asks for the empty path.
void NetFolderExplorer::pressedHome() {
    NetDriveHandler* d = m_requestor ? m_requestor->driver() : nullptr;
    requestNavigatePath(d ? d->prefix() : QString());
}

void NetFolderExplorer::updateControlMenu() {
    // The buttons are null until setControlMenu has run, so an earlier call ends here.
    if (!m_btnSelectAll) return;
    // Only the bar in use is brought up to date. While selecting, three chosen entries give "3
    // Files" and none hides the button; the Back button is left alone until selection mode ends.
    if (isSelectionMode()) {
        setImage(m_btnSelectAll, isSelectAll() ? QStringLiteral("002_explorer_bottom_button_selectall2.png")
                                               : QStringLiteral("002_explorer_bottom_button_selectall.png"));
        const int n = getSelectedCount();
        if (n > 0) {
            m_btnDownload->setText(QStringLiteral("%1 Files").arg(n));
            m_btnDownload->show();
        } else {
            m_btnDownload->hide();
        }
    } else if (m_btnBackbottom) {
        NetDriveHandler* d = m_requestor ? m_requestor->driver() : nullptr;
        const QString prefix = d ? d->prefix() : QString();
        // Back is off at the top of the source, which is either the empty path or exactly the
        // prefix. With the prefix "/dav/" it is off at "/dav/" and on at "/dav/films/".
        m_btnBackbottom->setEnabled(!currentPath().isEmpty() && currentPath() != prefix);
    }
}

void NetFolderExplorer::requestNavigateInit() {
    // Applies at the root only; a view that already has a path keeps its list mode.
    if (currentPath().isEmpty()) setListMode(0, 0);
}

void NetFolderExplorer::requestNavigatePath(const QString& path) {
    // Only passes the wish on. The entries are not filled in here, so code after this call must
    // not expect the new folder's list.
    if (m_requestor) m_requestor->requestListInfoFromExplorer(path);
}

// Hands the player the whole folder as its play list along with the chosen name. Unsupported
// extensions end it before anything is touched, and the player gets its list before the main
// controller is told to show it.
void NetFolderExplorer::requestPlayMediaFile(const QString& name) {
    if (ExtChecker::isUnsupported(name)) return;
    NetDriveHandler* d = m_requestor ? m_requestor->driver() : nullptr;
    shell::MainViewController* root = shell::MainViewController::mainController();
    if (!root) return;
    const hub::HandleFacts facts = hub::factsOf(d, this);
    QVariantList list;
    for (const FolderListEntryRef& e : pathList()) {
        // The back row is for navigation and is no file, so it must not become an item of the play
        // list.
        if (e->type == kBackButtonType) continue;
        list << QVariantMap{
            {QStringLiteral("name"), e->name}, {QStringLiteral("type"), e->type}, {QStringLiteral("size"), e->size}};
    }
    shell::PlayerScreen* player = root->getPlayer();
    if (!player) return;
    player->setIsBrowserPlay(false);
    player->setFolderList_list_currentPath_currentFile_user_password_encoding(
        d, list, hub::playPath(facts), name, facts.user, facts.password, facts.encoding);
    root->playerSelectedFromFTPView(this);
}

// Works from the values in the facts and touches no widget, which lets the worker thread call it.
// Each kind either reads its bytes directly (FTP, Google Drive) or settles on a URL for the shared
// HTTP download at the end. A kind not named here leaves the URL empty and so returns no bytes.
QByteArray NetFolderExplorer::fetchSubtitle(const hub::HandleFacts& h, const QString& name) {
    if (h.type == QLatin1String("FTP")) {
        const QByteArray url = (hub::playPath(h) + name).toUtf8();
        char host[1024] = {}, path[4096] = {};
        // The standard FTP port, set before the URL is split.
        int port = 21;
        extract_url_scheme(url.constData(), host, sizeof host, path, sizeof path, &port);
        ftp_reader* r = init_ftp(host, port, h.user.toUtf8().constData(), h.password.toUtf8().constData(), path,
                                 kSubtitleLimit, h.passive, h.encoding);
        const std::vector<uint8_t> bytes = download_and_release_ftp_bytes(r);
        // Cut again here, so the limit holds even if the reader returns more than it was asked
        // for.
        return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                          static_cast<qsizetype>(std::min<size_t>(bytes.size(), kSubtitleLimit)));
    }
    QString url;
    int timeLimitMs = 1000;
    if (h.type == QLatin1String("GOOGLEDRIVE")) {
        // The file's "gd" URL, read through the network-file layer with the account's token.
        const QString gd = h.downloadUrl ? h.downloadUrl(name) : QString();
        ksn_file* f = gd.isEmpty() ? nullptr : ksn_fopen_(gd.toUtf8().constData(), KSN_READ, nullptr);
        if (!f) return {};
        const int64_t known = ksn_fsize(f);
        // A size of 2000000 is cut to 512000 and one of 40000 is used as it is. When the size is
        // not known (0 or less), the buffer takes the full limit and the read loop finds the real
        // end.
        const int64_t size = known > 0 ? std::min<int64_t>(known, kSubtitleLimit) : kSubtitleLimit; // up to the end
        QByteArray out(static_cast<qsizetype>(size), Qt::Uninitialized);
        int64_t got = 0;
        // A read may bring fewer bytes than asked for, so it goes on from the offset reached until
        // the buffer is full or a read returns 0 or less.
        while (got < size) {
            const int64_t n = ksn_fread(f, out.data() + got, size - got);
            if (n <= 0) break;
            got += n;
        }
        ksn_fclose(f);
        // The buffer was made uninitialised; without this cut the part that was never read would
        // reach the parser as text.
        out.truncate(static_cast<qsizetype>(got));
        return out;
    }
    if (h.type == QLatin1String("DLNA")) {
        url = h.uti ? h.uti(name) : QString();
    } else if (h.type == QLatin1String("DROPBOX")) {
        url = h.uti ? h.uti(name) : QString(); // the temporary link, asked for before
        // The Dropbox link gets half as much time again as the 1000 ms of the other sources.
        timeLimitMs = 1500;
    } else if (h.type == QLatin1String("WEBDAV")) {
        // Only the name is encoded; the folder path is joined as it stands. "a #1.srt" becomes
        // "a%20%231.srt"; a bare # would begin a fragment and cut the name short.
        url = hub::playPath(h) + QString::fromLatin1(QUrl::toPercentEncoding(name));
    }
    // Only links of the web are fetched here: a listed address of another scheme is not followed.
    if (!url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive) &&
        !url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return {};
    uint32_t length = 0;
    unsigned char* data = download_http_file(url.toUtf8().constData(), &length, timeLimitMs);
    if (!data) return {};
    // This QByteArray constructor copies the bytes, so the buffer can be freed right after it.
    QByteArray out(reinterpret_cast<const char*>(data),
                   static_cast<qsizetype>(std::min<uint32_t>(length, kSubtitleLimit)));
    std::free(data);
    return out;
}

void NetFolderExplorer::requestPlaySubtitle(const QString& name) {
    NetDriveHandler* d = m_requestor ? m_requestor->driver() : nullptr;
    if (!d) return;
    // The fetch runs on a worker so the screen keeps drawing; the picker opens when it is done, as it would after
    // a blocking fetch.
    setEnableTouch(false);
    // Touch is off from here on and comes back in the main-thread step of fetchAndShowSubtitle, so
    // every path that goes on must end there.
    if (d->isDropBox()) {
        // A Dropbox file is read from a temporary link, asked for now; the fetch starts once it has come.
        d->requestStreamURL(name);
        QPointer<NetFolderExplorer> self(this);
        platform::performAfter(this, 0.4, [self, name] {
            if (self) self->afterReceiveSubtitleURL(name);
        });
        return;
    }
    fetchAndShowSubtitle(name);
}

// Asks again every 0.2 s while a link is in flight: a link that takes 0.7 s is found at the third
// check (0.4, 0.6, 0.8). The count belongs to the handle, so another entry's request also holds
// this fetch back. With no handle it goes straight to the fetch, where touch is restored.
void NetFolderExplorer::afterReceiveSubtitleURL(const QString& name) {
    NetDriveHandler* d = m_requestor ? m_requestor->driver() : nullptr;
    if (d && d->countRequestURL() >= 1) {
        std::fprintf(stderr, "afterReceiveSubtitleURL retry\n");
        QPointer<NetFolderExplorer> self(this);
        platform::performAfter(this, 0.2, [self, name] {
            if (self) self->afterReceiveSubtitleURL(name);
        });
        return;
    }
    fetchAndShowSubtitle(name);
}

// Runs on the main thread and reads what it needs from the handle there, then fetches and parses
// on a worker and returns to the main thread for the picker.
void NetFolderExplorer::fetchAndShowSubtitle(const QString& name) {
    NetDriveHandler* d = m_requestor ? m_requestor->driver() : nullptr;
    QPointer<NetFolderExplorer> self(this);
    hub::HandleFacts facts = hub::factsOf(d, this);
    // The worker sees values only: the handle may be gone before it ends.
    const QString resource = facts.uti ? facts.uti(name) : QString();
    // The replacement ignores its argument and gives back the answer already found, so these facts
    // now serve this one name only.
    facts.uti = [resource](const QString&) { return resource; };
    const QString download = facts.downloadUrl ? facts.downloadUrl(name) : QString();
    facts.downloadUrl = [download](const QString&) { return download; };
    // The thread is detached and nobody waits for it. It may outlive the explorer, so it carries
    // copies and tests `self` only back on the main thread, where widgets are destroyed.
    std::thread([self, name, facts] {
        platform::runInBackground("ks-sub-fetch");
        // Fetched and parsed here: a large or hostile file never holds the screen.
        const QByteArray bytes = fetchSubtitle(facts, name);
        // The shared pointer makes the closure copyable, which a captured unique_ptr would not
        // allow, and lets the const lambda below still move the parser out.
        auto parser = std::make_shared<std::unique_ptr<SubtitleParser>>();
        if (!bytes.isEmpty()) {
            *parser = std::make_unique<SubtitleParser>();
            // A result of 0 drops the parser, so the picker gets null both when nothing was
            // fetched and when nothing could be parsed.
            if ((*parser)->parsingFromMem(name, bytes, static_cast<int>(bytes.size())) == 0) parser->reset();
        }
        platform::dispatchMain([self, name, parser] {
            if (!self) return;
            self->setEnableTouch(true);
            self->showSubtitlePicker(name, std::move(*parser));
        });
    }).detach();
}

// Takes over the parser and passes it to the picker, null included. Without a main controller the
// explorer presents the picker itself.
void NetFolderExplorer::showSubtitlePicker(const QString& name, std::unique_ptr<SubtitleParser> parser) {
    auto* picker = new SubtitleEncodingView;
    picker->setFilename(name, true);
    if (shell::MainViewController* root = shell::MainViewController::mainController())
        root->presentModalViewController(picker, true);
    else
        presentViewController(picker, true);
    picker->setupView(std::move(parser));
}

// Passes on name and size of the chosen entries, then leaves selection mode. pressedTopButton is a
// toggle, so this must be called while selecting; otherwise it would switch the mode on.
void NetFolderExplorer::requestDoFileList(const FolderList& entries, const QString& folder) {
    QVariantList list;
    for (const FolderListEntryRef& e : entries)
        list << QVariantMap{{QStringLiteral("name"), e->name}, {QStringLiteral("size"), e->size}};
    if (m_requestor) m_requestor->requestDownloadWithList_folder(list, folder);
    updateControlMenu();
    pressedTopButton();
}

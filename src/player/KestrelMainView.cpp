// The core header first: its fields use a name Qt defines as a macro.
#include "engine/ks_decoder.h"

#include "player/KestrelMainView.h"

#include "engine/RenderView.h"
#include "platform/av/AudioQueue.h"
#include "platform/foundation/AddressText.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/FileNames.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Animate.h"
#include "platform/ui/AppLifecycle.h"
#include "platform/ui/StatusBar.h"
#include "player/ControlBars.h"
#include "player/GestureView.h"
#include "player/MusicViewController.h"
#include "player/PaintCache.h"
#include "player/PlayCtrlView.h"
#include "player/PlayListServices.h"
#include "player/PopupViewController.h"
#include "shell/AppDelegate.h"
#include "shell/ExtChecker.h"
#include "shell/FileInfo.h"
#include "shell/MainViewController.h"
#include "shell/RecommendReview.h"
#include "shell/SettingValue.h"
#include "shell/UIDeviceHardware.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

namespace {

// The constructor observes this notification and passes its "Menu" text to playeSettingChanged,
// which compares whole strings. A sender has to use exactly the spellings tested there, such as
// "HideVolume:1".
const char* const kPlayerSettingChanged = "PlayerSettingChanged";

// The player's error alert on screen, if any. It outlives a screen that closed after a failed open, and it speaks of
// the file it was shown for: the next file opened takes it away.
QPointer<platform::Alert> g_errorAlert;

bool isPad() {
    return platform::Device::current().isPad();
}

// One console line per play request, so a running instance shows what reached the player.
void report(const QString& line) {
    // The flush makes the line appear at once even when the output goes to a file or a pipe, where
    // the C library otherwise collects larger blocks first.
    std::printf("player: %s\n", platform::fileNameBytes(line).constData());
    std::fflush(stdout);
}

// The list's size, not its names: a folder of 20,000 files would make a line of some 300 KB at every open.
QString listSize(const QVariantList& list) {
    return QStringLiteral("%1 entries").arg(list.size());
}

bool isUrl(const QString& s) {
    const int colon = s.indexOf(QLatin1String("://"));
    return colon > 0 && !s.left(colon).contains(QLatin1Char('/'));
}

// The entry's full path or URL. A URL is joined as a URL (its "//" stays); nothing is joined to an empty path.
QString joinEntry(const QString& base, const QString& name) {
    if (base.isEmpty()) return name;
    if (isUrl(base)) return base.endsWith(QLatin1Char('/')) ? base + name : base + QLatin1Char('/') + name;
    QString path = base;
    // Trailing slashes go, but the size test keeps the root: "/a//" becomes "/a", while "/" stays
    // as it is and the return below adds no second slash to it.
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path == QLatin1String("/") ? path + name : path + QLatin1Char('/') + name;
}

// The bounds start at 0,0 of the window, so a caller placing a child of another widget has to
// translate them first, as scaleChange does. Without a main window the device's window size is
// used, rounded to whole units.
QRect keyWindowBounds() {
    if (QWidget* w = platform::Device::current().mainWindow()) return w->rect();
    const QSizeF s = platform::Device::current().windowSize();
    return QRect(0, 0, qRound(s.width()), qRound(s.height()));
}

// Indexed by the tvResolution setting. createSecondaryDisplay checks the index against 0 to 4, so
// that test has to change together with the number of entries here.
const QSize kTvSizes[] = {{640, 480}, {1024, 768}, {1280, 720}, {1920, 1080}, {1920, 1200}};

// The object name matters: placeRightPanel looks the speed buttons up by it. The 50 by 50 size is
// provisional, since placeRightPanel gives each visible button its final geometry. Without focus
// of their own the buttons leave the keyboard focus where it was, on the player's root view for
// instance.
QPushButton* panelButton(QWidget* parent, const QString& name, const QString& image) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    b->resize(50, 50);
    setPlayerButtonImage(b, image);
    return b;
}

QLabel* speedLabel(QWidget* parent, const QString& name) {
    auto* l = new QLabel(QStringLiteral("1.00x"), parent);
    l->setObjectName(name);
    l->setAlignment(Qt::AlignCenter);
    l->setStyleSheet(QStringLiteral("color: white;"));
    QFont f = l->font();
    f.setPixelSize(10);
    f.setBold(true);
    l->setFont(f);
    // The label lies over the lower part of its speed button; letting mouse events through keeps
    // that part of the button clickable.
    l->setAttribute(Qt::WA_TransparentForMouseEvents);
    return l;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Creation

KestrelMainView::KestrelMainView(platform::ViewController* parent)
    : PlayerHost(parent, QStringLiteral("KestrelMainView")) {
    // The decoder context of an earlier file is freed on its own threads; wait for it, at most 2 s.
    for (int i = 0; i < 200 && ks_decoder_open_count() > 0; ++i)
        QThread::msleep(10);
    // From here on mainView() finds this screen. The destructor and releaseImmediate clear the
    // entry again, but just while it still names this object, so a newer screen that has
    // registered itself in the meantime stays registered.
    PlayerHost::setMainPlayerView(this);
    setWantFullScreen(true);
    attach();

    auto& nc = platform::NotificationCenter::defaultCenter();
    QPointer<KestrelMainView> self(this);
    nc.addObserver(this, kPlayerSettingChanged, [self](const platform::Notification& n) {
        // The text is taken out while the notification is at hand, because the queued call runs
        // later, when the reference may no longer be valid. The guarded pointer covers the other
        // case, a screen that is gone before the queue reaches the call.
        const QString menu = n.userInfo.value(QStringLiteral("Menu")).toString();
        platform::dispatchMain([self, menu] {
            if (self) self->playeSettingChanged(menu);
        });
    });
    // Unlike the settings change this is handled directly and not queued: the play position has to
    // be written before the application ends, and a queued call might not get its turn.
    nc.addObserver(this, shell::kApplicationWillTerminateNotification, [self](const platform::Notification&) {
        if (self) self->willTerminate();
    });
    auto& life = platform::AppLifecycle::shared();
    connect(&life, &platform::AppLifecycle::didEnterBackground, this, &KestrelMainView::didEnterBackground);
    connect(&life, &platform::AppLifecycle::willEnterForeground, this, &KestrelMainView::willEnterForeground);
    if (qApp) {
        // touchTVOut is a toggle, which is why the state is tested first: called while TV-out is
        // off, it would switch it on if two screens were still left.
        connect(qApp, &QGuiApplication::screenRemoved, this, [this](QScreen*) {
            // The external screen went: TV-out follows it off.
            if (GetGlobalValue()->externalDisplayOn.load()) touchTVOut();
        });
    }
}

KestrelMainView::~KestrelMainView() {
    freeResource();
    if (PlayerHost::mainPlayerView() == this) PlayerHost::setMainPlayerView(nullptr);
}

// The cast gives null both when no player screen is registered and when the registered host is of
// another class, so callers have to test the result.
KestrelMainView* KestrelMainView::mainView() {
    return dynamic_cast<KestrelMainView*>(PlayerHost::mainPlayerView());
}

shell::MainViewController* KestrelMainView::root() const {
    return dynamic_cast<shell::MainViewController*>(parent());
}

// Builds the root widget and both right-hand panels. The bars and the gesture view are not made
// here but in viewDidLoad, because they need the finished view. m_rightView points to the panel in
// use, and setMusicMode switches it over.
void KestrelMainView::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("KestrelMainView"));
    root->setAutoFillBackground(true);
    QPalette pal = root->palette();
    pal.setColor(QPalette::Window, Qt::black);
    root->setPalette(pal);
    root->setFocusPolicy(Qt::StrongFocus);

    // Right-hand panels: the menu buttons and, in music mode, the music controls. They keep their own touches.
    m_rightMenuView = new ShadeView(root);
    m_rightMenuView->setObjectName(QStringLiteral("rightMenuView"));
    m_rightMenuView->setProperty("gestureLock", true);
    m_rightMenuView->setShade(QColor(0, 0, 0, 128));
    const QString sfx = deviceImageSuffix();
    // The order in which the buttons are made is part of the layout: placeRightPanel stacks them
    // in child order, and speedMenu finds the speed button by its position, 3 here (colour 0,
    // subtitle 1, info 2) and 2 in the music panel. A button put in earlier has to be matched
    // there.
    auto* color = panelButton(m_rightMenuView, QStringLiteral("colorButton"), "005_player_right_icon_1" + sfx);
    auto* sub = panelButton(m_rightMenuView, QStringLiteral("subtitleButton"), "005_player_right_icon_2" + sfx);
    auto* info = panelButton(m_rightMenuView, QStringLiteral("infoButton"), "005_player_right_icon_3" + sfx);
    auto* speed = panelButton(m_rightMenuView, QStringLiteral("speedButton"), "005_player_right_icon_4" + sfx);
    m_pipButton =
        panelButton(m_rightMenuView, QStringLiteral("pipButton"), QStringLiteral("005_player_right_icon_5multi"));
    // Hidden until afterLoading finds that picture in picture is supported and that the system
    // view plays the file. placeRightPanel gives a hidden button no room, so it must run again
    // after each change of this visibility.
    m_pipButton->hide();
    connect(color, &QPushButton::clicked, this, &KestrelMainView::colorMenu);
    connect(sub, &QPushButton::clicked, this, &KestrelMainView::subtitleMenu);
    connect(info, &QPushButton::clicked, this, &KestrelMainView::infoMenu);
    connect(speed, &QPushButton::clicked, this, &KestrelMainView::speedMenu);
    connect(m_pipButton, &QPushButton::clicked, this, &KestrelMainView::touchPIP);
    m_speedLabel1 = speedLabel(m_rightMenuView, QStringLiteral("speedLabel1"));

    m_rightMusicView = new ShadeView(root);
    m_rightMusicView->setObjectName(QStringLiteral("rightMusicView"));
    m_rightMusicView->setProperty("gestureLock", true);
    m_rightMusicView->setShade(QColor(0, 0, 0, 128));
    m_musicLoopButton =
        panelButton(m_rightMusicView, QStringLiteral("musicLoopButton"), "005_musicplayer_bottom_mode_repeat1" + sfx);
    // The "tag" property holds the button's state, here the repeat mode from 0 to 2. It has to
    // start at the same value as m_musicRepeat, which setMusicMode sets to 1, or the first tap
    // would jump to the wrong mode.
    m_musicLoopButton->setProperty("tag", 1);
    m_musicShuffleButton = panelButton(m_rightMusicView, QStringLiteral("musicShuffleButton"),
                                       "005_musicplayer_bottom_mode_shuffle0" + sfx);
    m_musicShuffleButton->setProperty("tag", 0);
    auto* musicSpeed = panelButton(m_rightMusicView, QStringLiteral("musicSpeedButton"),
                                   "005_musicplayer_bottom_mode_speed_edit" + sfx);
    connect(m_musicLoopButton, &QPushButton::clicked, this, &KestrelMainView::touchMusicLoopMode);
    connect(m_musicShuffleButton, &QPushButton::clicked, this, &KestrelMainView::touchShuffle);
    connect(musicSpeed, &QPushButton::clicked, this, &KestrelMainView::speedMenu);
    m_speedLabel2 = speedLabel(m_rightMusicView, QStringLiteral("speedLabel2"));
    m_rightMusicView->hide();
    m_rightView = m_rightMenuView;
    setView(root);
}

void KestrelMainView::viewDidLoad() {
    m_overlapView = view();
    m_gesture = new GestureView(this);
    m_topView = new TopViewController(this, m_overlapView, 0);
    m_bottomView = new BottomViewController(this, m_overlapView, 0);
    // The state is read from the bar itself, so the updateBarSizes call below starts from what is
    // really shown. The cast cuts off the fraction: a bar that is partly faded counts as hidden.
    GetGlobalValue()->menuShown = static_cast<int>(platform::alpha(m_topView->view()));
    // The bars were created after the panel and so lie above it; raising it keeps its buttons
    // reachable where they overlap.
    m_rightView->raise();
    placeRightPanel();
    updateBarSizes();
    // The bars and panels lie over the picture and are painted again with each new one.
    PaintCache::cacheControls(m_overlapView);
}

// Stacks the visible buttons of both panels at the right edge, centred in height. Four buttons on
// a pad give a height of 4 * 54 + 6 = 222, a step of 54 and buttons of 50. On a phone the height
// is 170, so the step is 164 / 4 = 41 and the buttons measure 37. Has to run again whenever the
// size, the mode or the picture-in-picture button changes.
void KestrelMainView::placeRightPanel() {
    if (!m_overlapView) return;
    const int W = m_overlapView->width(), H = m_overlapView->height();
    auto lay = [&](QWidget* panel) {
        QList<QPushButton*> buttons;
        // isHidden tells whether a button itself was hidden. isVisible would also be false while a
        // parent is not on screen yet, and the first layout, made before the screen is shown,
        // would then find no buttons.
        for (QObject* c : panel->children())
            if (auto* b = qobject_cast<QPushButton*>(c); b && !b->isHidden()) buttons << b;
        // Besides having nothing to place, an empty panel would lead to a division by zero in the
        // step below.
        if (buttons.isEmpty()) return;
        // A phone's menu panel is 170 points high, 216 with the picture-in-picture button; its buttons share it.
        int h = buttons.size() * 54 + 6;
        if (!isPad() && panel == m_rightMenuView) h = m_pipButton && !m_pipButton->isHidden() ? 216 : 170;
        const int step = std::min(54, (h - 6) / static_cast<int>(buttons.size()));
        const int side = step - 4;
        const int top = isPad() ? PlayerHost::topBarSize() : 0;
        // Centred, but on a pad no higher than the lower edge of the top bar, so a tall panel in a
        // low window moves down instead of lying under the bar.
        panel->setGeometry(W - kRightPanelWidth, std::max(top, (H - h) / 2), kRightPanelWidth, h);
        int y = 4 + (h - 6 - step * static_cast<int>(buttons.size())) / 2;
        for (QPushButton* b : buttons) {
            b->setGeometry((kRightPanelWidth - side) / 2, y, side, side);
            setPlayerButtonImage(b, b->property("imageName").toString());
            y += step;
        }
    };
    // Both panels are laid out, including the one not in use. This has to come before the speed
    // labels are placed, as they take their position from the buttons' new geometry: the label is
    // 14 high and starts 16 above the button's lower edge.
    lay(m_rightMenuView);
    lay(m_rightMusicView);
    // The speed text sits across the lower part of its button.
    if (auto* speed = m_rightMenuView->findChild<QPushButton*>(QStringLiteral("speedButton")))
        m_speedLabel1->setGeometry(speed->x(), speed->y() + speed->height() - 16, speed->width(), 14);
    if (auto* speed = m_rightMusicView->findChild<QPushButton*>(QStringLiteral("musicSpeedButton")))
        m_speedLabel2->setGeometry(speed->x(), speed->y() + speed->height() - 16, speed->width(), 14);
}

// ---------------------------------------------------------------------------------------------------------------
// The play list

void KestrelMainView::buildList(const QVariantList& list, const QString& currentPath, const QString& currentFile) {
    // Turns a folder listing into the play list. The current file's type decides between a music
    // list and a media list, and m_playIndex is then looked up in the filtered list, not in the
    // one passed in, whose positions may differ.
    m_folderList.clear();
    m_currentPath = currentPath;
    m_musicMode = 0;
    PlayListServices& s = PlayListServices::shared();
    if (ExtChecker::isMusic(currentFile)) {
        // Has to come before the track list is filled: setMusicMode deletes the old music view and
        // makes a new one, so tracks set earlier would be lost with it.
        setMusicMode(1);
        m_folderList = s.allocMusicListFromFolderList(list);
        if (m_musicView) m_musicView->setMusicList(m_folderList, m_currentPath);
    } else {
        m_folderList = s.allocMediaListFromFolderList(list);
        setMusicMode(0);
    }
    m_playIndex = s.getFileIndexFromFolderList(currentFile, m_folderList);
    if (m_playIndex < 0) keepChosenEntry(list, currentFile);
}

// The size rules keep small files out of the play list, but not the file the user chose: it is opened whatever its
// size, so one that cannot be played is reported as such. It keeps its place among the others.
void KestrelMainView::keepChosenEntry(const QVariantList& list, const QString& currentFile) {
    PlayListServices& s = PlayListServices::shared();
    const int at = s.getFileIndexFromFolderList(currentFile, list);
    // If the chosen file is not in the folder list either, m_playIndex stays negative, and
    // playFile then reports the failure and closes the screen.
    if (at < 0) return;
    const QVariantMap chosen = list[at].toMap();
    if (chosen.value(QStringLiteral("type")).toString() == QLatin1String("NSFileTypeDirectory")) return;
    // The play list keeps the folder list's order: count its entries that come before the chosen one.
    int before = 0;
    // Walks both lists in step. With the folder a, b, c, d, the play list a, d and c chosen, a
    // matches and counts 1, b does not match d, and the loop ends at c. So c goes in at 1, giving
    // a, c, d.
    for (int i = 0; i < at && before < m_folderList.size(); ++i)
        if (playListName(list, i) == playListName(m_folderList, before)) ++before;
    m_folderList.insert(before, chosen);
    m_playIndex = before;
    if (m_musicMode && m_musicView) m_musicView->setMusicList(m_folderList, m_currentPath);
}

void KestrelMainView::setFolderList(const QVariantList& list, const QString& currentPath, const QString& currentFile) {
    report(QStringLiteral("local file=%1 list=%2").arg(platform::withoutUserInfo(currentFile), listSize(list)));
    m_isNet = 0;
    m_hasNetDrive = false;
    m_netDrive.reset();
    buildList(list, currentPath, currentFile);
    // The count of failed opens belongs to one list. Starting at zero lets afterLoading try each
    // entry of the new list before it gives up.
    m_failedInRow = 0;
    playFile();
}

void KestrelMainView::setFolderList_list_currentPath_currentFile_user_password_encoding(
    NetDriveHandler* drive, const QVariantList& list, const QString& currentPath, const QString& currentFile,
    const QString& user, const QString& password, int encoding) {
    // Addresses without their login: a user name or password never reaches a console line.
    const QString shown = platform::withoutUserInfo(currentPath);
    report(QStringLiteral("network file=%1 list=%2 encoding=%3 path=%4")
               .arg(platform::withoutUserInfo(currentFile), listSize(list))
               .arg(encoding)
               .arg(shown));
    m_hasNetDrive = drive != nullptr;
    // The two members are set separately because they can differ: without an adapter function
    // m_netDrive stays null although a drive was handed over. runURL uses m_hasNetDrive to decide
    // whether the list's sizes count, and m_netDrive for the calls to the source.
    m_netDrive = drive && netDriveAdapter ? netDriveAdapter(drive) : nullptr;
    m_username = user;
    m_password = password;
    // Null and empty are kept apart. A null text means that no login was given and reaches
    // setResource as a null pointer, while an empty but present name or password is passed on as
    // an empty string.
    m_hasUser = !user.isNull();
    m_hasPassword = !password.isNull();
    buildList(list, currentPath, currentFile);
    m_failedInRow = 0;
    playFile();
    m_ftpEncoding = encoding;
    m_isNet = 1;
}

// Out of range this gives a localized message for display, not a file name, so the result must not
// be used to build a path. getCurrentPathName therefore goes through playListName.
QString KestrelMainView::getFileName(int index) const {
    if (index < 0 || index >= m_folderList.size()) return platform::localized(QStringLiteral("Invalid File"));
    return playListName(m_folderList, index);
}

QString KestrelMainView::getCurrentPathName() const {
    return joinEntry(m_currentPath, playListName(m_folderList, m_playIndex));
}

// The caller has to test the result for null and to pair a non-null one with
// ReleaseFileInfoWithUnlock, as runURL and decodeModeChange do on the entries they get.
FileInfo* KestrelMainView::CreateFileInfoWithLock() {
    return ::CreateFileInfoWithLock(platform::fileNameBytes(getCurrentPathName()).constData(), m_isBrowserPlay ? 1 : 0);
}

// INT_MIN stands for "play the entry already chosen". -1 could not serve for this, because
// playFile(int) takes a negative index as a wish for the last entry.
void KestrelMainView::playFile() {
    playFile(INT_MIN);
}

void KestrelMainView::playFile(int index) {
    stopPIP();
    RemoteControl::shared().end(this);
    resignFirstResponder();
    const int count = m_folderList.size();
    // An index beyond either end wraps round: with 10 entries -1 becomes 9 and 10 becomes 0.
    // reachEnd relies on this when it asks for the entry after the last one.
    if (index != INT_MIN && count > 0) m_playIndex = index < 0 ? count - 1 : (index >= count ? 0 : index);
    if (m_isOpening) return;
    if (platform::Alert* before = g_errorAlert) {
        // Cleared before the dismissal, so that the old alert no longer blocks showAlert, which
        // lets just one alert stand at a time, when this open fails in its turn.
        g_errorAlert = nullptr;
        before->dismissWithClickedButtonIndex(before->cancelButtonIndex(), false);
    }
    if (m_playIndex < 0 || m_playIndex >= count) {
        if (count > 0 || index == INT_MIN)
            std::fprintf(stderr, "player: nothing to open (the file is not in the play list)\n");
        if (index == INT_MIN) {
            // A new list with nothing to play: no empty player is left standing.
            showPlaybackError(QStringLiteral("FileOpenError"));
            // The closing is queued, since this code still runs inside setFolderList, called by
            // whoever opened the list. That call can return before the screen is taken down.
            QPointer<KestrelMainView> self(this);
            platform::dispatchMain([self] {
                if (self) self->touchClose();
            });
        }
        return;
    }
    m_isOpening = 1;
    stopLoopTimer();
    // loadStatusChanged ignores a status equal to the last one. Without this reset a new file
    // reporting the same status as the file before it would get neither its duration nor its
    // timer.
    m_loadStatus = -1;
    if (m_player) {
        m_player->closePlayer();
        m_player->hide();
        // deleteLater leaves the object alive until control is back in the event loop, so calls of
        // it that are still on the stack can finish. m_player is cleared at once, and nothing here
        // reaches the old object any more.
        m_player->deleteLater();
        m_player = nullptr;
    }
    m_isReachEnd = 0;
    QPointer<KestrelMainView> self(this);
    platform::dispatchMain([self] {
        if (self) self->beforeLoading();
    });
    m_player = KSMainPlayer::initPlayer(this);
    m_player->setObjectName(QStringLiteral("player"));
    m_player->setIsBrowserPlay(m_isBrowserPlay);
    m_player->setBrowserItem(m_browerItem);
    placePlayerView();
    // Each file starts at the first step of the scaling cycle. The member and the playback object
    // have to be set together, because scaleChange counts on from the member.
    m_scalingMode = 0;
    m_player->setScalingMode(0);
    if (GetGlobalValue()->externalDisplayOn.load()) {
        createSecondaryDisplay();
        if (m_tvOutWindow) {
            // Qt hides a widget when its parent changes, hence the show() below. From here
            // placePlayerView leaves the object alone, as it handles just a player that is a child
            // of the overlap view.
            m_player->setParent(m_tvOutWindow);
            m_player->setGeometry(m_tvOutWindow->rect());
            m_player->show();
        }
    }
    // A file on this machine: its container is read while the hand-over below waits.
    if (!m_isNet && !m_isBrowserPlay && !m_netDrive)
        m_player->preopenFile(platform::fileNameBytes(getCurrentPathName()).constData());
    // The tag's address identifies the pending call. freeResource cancels by the same address, so
    // an open that has not started yet does not run on a screen being torn down.
    platform::performAfter(&m_openTag, 0.1, [self] {
        if (self) self->runURL();
    });
}

void KestrelMainView::placePlayerView() {
    if (!m_player || !m_overlapView) return;
    // While TV-out holds the player, its geometry follows the external window and must not be set
    // to this view's rectangle.
    if (m_player->parentWidget() != m_overlapView) return;
    m_player->setGeometry(m_overlapView->rect());
    // The player is created later than the bars and panels and would cover them if it stayed on
    // top.
    m_player->lower();
}

// Puts the controls into the waiting state for an open: no duration, position 0, gestures and the
// transport bar off. afterLoading is the counterpart that switches them on again when the file has
// opened.
void KestrelMainView::beforeLoading() {
    if (m_pipButton) m_pipButton->hide();
    placeRightPanel();
    // The bars are set to invisible at once, without the fade of showMenu, and menuShown is
    // cleared first because updateBarSizes reads it to report sizes of zero. In music mode the
    // bars stay, matching showMenu, which refuses to hide them there.
    if (GetSettingValue()->useAutoHideMenu && !m_musicMode) {
        GetGlobalValue()->menuShown = 0;
        platform::setAlpha(m_topView->view(), 0);
        platform::setAlpha(m_bottomView->view(), 0);
        platform::setAlpha(m_rightView, 0);
        updateBarSizes();
        if (m_player) m_player->showMenuChanged();
    }
    currentPlayingItemChanged(playListName(m_folderList, m_playIndex));
    m_topView->setDuration(0);
    m_topView->putPosition(0);
    m_topView->setEnable(false);
    m_gesture->setDisabledGesture(true);
    queuePlayStatus(0);
    if (QWidget* bar = transportBarView()) bar->setEnabled(false);
}

// The transport controls sit in the top bar on a pad and in the bottom bar on a phone;
// otherBarView gives the opposite one. Both return null until viewDidLoad has made the two bars,
// so callers test the result.
QWidget* KestrelMainView::transportBarView() const {
    if (!m_topView || !m_bottomView) return nullptr;
    return isPad() ? m_topView->view() : m_bottomView->view();
}

QWidget* KestrelMainView::otherBarView() const {
    if (!m_topView || !m_bottomView) return nullptr;
    return isPad() ? m_bottomView->view() : m_topView->view();
}

// The status is copied when the call is queued, so later calls do not alter one already waiting.
// The control view is looked up when the call runs, since it may have gone by then.
void KestrelMainView::queuePlayStatus(int playing) {
    QPointer<KestrelMainView> self(this);
    platform::dispatchMain([self, playing] {
        if (self && self->m_playCtrlUI) self->m_playCtrlUI->playStatusChanged(playing);
    });
}

// The second half of playFile, run 0.1 s later. It works out the media and subtitle addresses,
// hands them over with the login if there is one, then applies what is stored for the file. The
// decoding mode comes last, after the start position and the stream choices have been set.
void KestrelMainView::runURL() {
    if (!m_player) return;
    const QString name = playListName(m_folderList, m_playIndex);
    QString media;
    int subIndex;
    PlayListServices& s = PlayListServices::shared();
    // In browser play the list's entry is itself the complete address, so nothing is joined to it,
    // and the network flag is cleared to take the setURL path below.
    if (m_isBrowserPlay) {
        media = name;
        m_isNet = 0;
        subIndex = s.findSubIndex(name, m_folderList);
    } else {
        media = joinEntry(m_currentPath, name);
        subIndex = s.findSubIndex(media, m_folderList);
        // An address opened without a drive may come as a list of two or more entries, of which
        // the second is taken as the subtitle whatever findSubIndex found. The test after this
        // drops it again if that entry is the one being played.
        if (m_isNet && !m_hasNetDrive && m_folderList.size() >= 2) subIndex = 1;
    }
    if (subIndex == m_playIndex) subIndex = -1;
    // A list without a browsing handle (a URL handed over or typed) knows no sizes: the source asks its server.
    const qint64 mediaLength = m_isNet && !m_hasNetDrive ? 0 : playListLength(m_folderList, m_playIndex);
    const qint64 subLength = subIndex >= 0 ? playListLength(m_folderList, subIndex) : 0;
    QString subtitle = subIndex >= 0 ? joinEntry(m_currentPath, playListName(m_folderList, subIndex)) : QString();

    KSNetDrive* drive = m_netDrive.get();
    if (drive) {
        const QString type = drive->getType();
        if (drive->isDLNA() || type == QLatin1String("DROPBOX") || type == QLatin1String("GOOGLEDRIVE")) {
            // These sources look entries up by their bare names.
            media = name;
            if (subIndex >= 0) subtitle = playListName(m_folderList, subIndex);
        }
        if (type == QLatin1String("DROPBOX")) {
            // Dropbox files play from temporary links; the open waits until they have come.
            drive->requestStreamURL(media);
            if (subIndex >= 0) drive->requestStreamURL(subtitle);
        }
        // The playback object asks the source from its open thread until it is gone, which may be after this play
        // list was replaced: it keeps the source with it.
        connect(m_player, &QObject::destroyed, [keep = m_netDrive] { (void)keep; });
    }
    // Kept for the console lines of this open. It may contain a login, so the places that print it
    // pass it through withoutUserInfo first.
    m_openedPath = media;
    const QByteArray mediaUtf8 = platform::fileNameBytes(media);
    const QByteArray subUtf8 = platform::fileNameBytes(subtitle);
    // The pointers refer to the byte arrays above, which therefore have to stay named variables
    // until the hand-over is done. A null pointer says that there is no subtitle.
    const char* sub = subIndex >= 0 ? subUtf8.constData() : nullptr;
    if (m_isNet) {
        const QByteArray user = m_username.toUtf8(), pass = m_password.toUtf8();
        m_player->setResource(mediaUtf8.constData(), mediaLength, m_hasUser ? user.constData() : nullptr,
                              m_hasPassword ? pass.constData() : nullptr, m_ftpEncoding, sub,
                              static_cast<int>(subLength), m_musicMode, drive);
    } else {
        m_player->setURL(mediaUtf8.constData(), sub, m_musicMode);
    }

    int decodingMethod = 0;
    bool quickTimeFile = false;
    // Without a stored entry the player keeps its own defaults, and decodingMethod stays 0, so the
    // general setting decides on the mode below.
    if (FileInfo* info = ::CreateFileInfoWithLock(mediaUtf8.constData(), m_isBrowserPlay ? 1 : 0)) {
        if (QFileInfo(media).suffix().compare(QLatin1String("m2ts"), Qt::CaseInsensitive) == 0)
            info->decodingMethod = 2;
        float t = info->playPosition;
        // A position in the last 10 s starts from the beginning. With a duration of 100, position
        // 91 gives 101 > 100 and is reset, while 90 gives 100 and is kept. An entry whose duration
        // is still 0 starts at 0 as well.
        if (t + 10 > info->duration) {
            info->playPosition = 0;
            t = 0;
        }
        // useResume works as a factor: when it is 0 the file starts at 0, whatever position is
        // stored.
        m_player->setInitialPlaybackTime(t * GetSettingValue()->useResume);
        m_player->setSub1Index(info->sub1index);
        m_player->setSub2Index(info->sub2index);
        m_player->setSub1Delay(info->sub1delay);
        m_player->setSub2Delay(info->sub2delay);
        m_player->setAudioIndex(info->audioIndex);
        m_player->setAudioDelay(info->audioDelay);
        m_player->setAudioBoost(info->audioBoost);
        GlobalValue* g = GetGlobalValue();
        // The colour values are shared state, so they are written for each file. Zeros without the
        // effect keep the previous file's colours from staying behind.
        for (int i = 0; i < 8; ++i)
            g->colorValues[i] = info->useColorEffect ? info->colorEffect[i] : 0.0f;
        g->colorEnabled = info->useColorEffect ? 1 : 0;
        m_player->setIs_color_enabled(info->useColorEffect);
        quickTimeFile = ExtChecker::isQuickTimeVideo(media) && !ExtChecker::isMusic(media);
        decodingMethod = info->decodingMethod;
        // What is needed later, decodingMethod and quickTimeFile, has been copied to locals by
        // now. The entry must not be touched after this call.
        ReleaseFileInfoWithUnlock();
    }
    int mode, automatic;
    // A method stored for the file wins over the general setting: 1 gives mode 0, 2 gives mode 1,
    // both without the automatic flag. With 0 the setting decides, and just its value 0 sets that
    // flag.
    if (decodingMethod > 0) {
        mode = decodingMethod - 1;
        automatic = 0;
    } else {
        switch (GetSettingValue()->decodeMode) {
        case 0:
            mode = 1;
            automatic = 1;
            break;
        case 1:
            mode = 1;
            automatic = 0;
            break;
        default:
            mode = 0;
            automatic = 0;
            break;
        }
    }
    // At most one of quickTime and hybrid is set. With mode 1 and the automatic flag, a local file
    // of a QuickTime type gives (1, 0, 1), while the same file from a network source gives (0, 1,
    // 1).
    const int quickTime = (mode == 1 && quickTimeFile && !m_isNet) ? 1 : 0;
    const int hybrid = quickTime ? 0 : mode;
    m_player->setModeQuickTime(quickTime, hybrid, automatic);
}

// Takes the result of an open. Success enables the controls and starts playing; failure either
// moves on to the next entry or reports the error and closes. On each way out m_isOpening is
// cleared, without which playFile would refuse the next request.
void KestrelMainView::afterLoading(bool ok) {
    if (!m_player) return;
    if (ok) {
        // One entry that opens ends a run of failures, so the limit below counts failures in a row
        // and not those of the whole session.
        m_failedInRow = 0;
        if (isPictureInPictureSupported() && m_player->hwView() && m_pipButton) {
            m_pipButton->show();
            setPlayerButtonImage(m_pipButton, QStringLiteral("005_player_right_icon_5multi"));
            placeRightPanel();
        }
        queuePlayStatus(m_pausedAfterLoading ? 0 : 1);
        if (m_topView) m_topView->view()->setEnabled(true);
        if (m_bottomView) m_bottomView->view()->setEnabled(true);
        m_gesture->setDisabledGesture(false);
        m_topView->setEnable(true);
        updateTimeline();
        updateSpeedLabel();
        if (m_musicMode && GetGlobalValue()->inBackground.load()) startLoopTimer();
        // A file that is to stay paused gets its duration and position set by hand, because
        // updateTimeline above shows nothing while the player is not playing. The test for d > 0
        // avoids a division by zero.
        if (m_pausedAfterLoading) {
            const double d = m_player->duration();
            m_topView->setDuration(d);
            m_topView->putPosition(d > 0 ? m_player->currentPlaybackTime() / d : 0);
            m_topView->updateTimeLabel();
        } else {
            // The playback object is guarded rather than this screen: if another file is opened
            // within the half second, the pending call finds null instead of resuming an object
            // that was replaced.
            QPointer<KSMainPlayer> p(m_player);
            platform::performAfter(&m_misc, 0.5, [p] {
                if (p) p->resume();
            });
        }
        if (GetSettingValue()->useAutoHideMenu && GetGlobalValue()->menuShown.load()) {
            QPointer<KestrelMainView> self(this);
            platform::performAfter(&m_menuTag, 5.0, [self] {
                if (self) self->showMenu(false);
            });
        }
        RemoteControl::shared().begin(this);
        becomeFirstResponder();
        std::printf("player: opened %s\n",
                    platform::fileNameBytes(platform::withoutUserInfo(m_openedPath)).constData());
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "player: could not open %s\n",
                     platform::fileNameBytes(platform::withoutUserInfo(m_openedPath)).constData());
        std::fflush(stderr);
        m_topView->setDuration(0);
        m_topView->putPosition(0);
        m_topView->setEnable(false);
        queuePlayStatus(0);
        if (QWidget* other = otherBarView()) other->setEnabled(true);
        // With three entries the first and second failure in a row still move on (1 < 3 and 2 <
        // 3); the third ends in the error message below.
        ++m_failedInRow;
        // Auto-play-next passes over an entry that does not open, but a list in which no entry opens ends
        // instead of cycling for ever.
        if (GetSettingValue()->useAutoPlayNext && m_folderList.size() > 1 && m_failedInRow < m_folderList.size()) {
            // Both flags have to be cleared before next(): playFile returns early while
            // m_isOpening is set, and a pause remembered for the failed entry must not hold back
            // the one that follows.
            m_isOpening = 0;
            m_pausedAfterLoading = 0;
            emit loaded(false);
            next();
            return;
        }
        // Nothing could play the entry: say so over whatever the screen gives way to.
        showPlaybackError(QStringLiteral("FileOpenError"));
        QPointer<KestrelMainView> self(this);
        platform::dispatchMain([self] {
            if (self) self->touchClose();
        });
    }
    m_pausedAfterLoading = 0;
    m_isOpening = 0;
    emit loaded(ok);
}

// Goes round from the last entry to the first and passes over a subtitle entry on the way. In the
// list a.mkv, a.srt, b.mkv the entry after a.mkv is b.mkv, at index 2.
void KestrelMainView::next() {
    const int count = m_folderList.size();
    if (count == 0) return;
    int i = (m_playIndex + 1) % count;
    if (ExtChecker::isSubtitle(playListName(m_folderList, i))) i = (i + 1) % count;
    playFile(i);
}

// The mirror of next(). In a list of four, going back from 0 gives 3; if that is a subtitle, 2 is
// played.
void KestrelMainView::prev() {
    const int count = m_folderList.size();
    if (count == 0) return;
    int i = m_playIndex - 1;
    if (i < 0) i = count - 1;
    if (ExtChecker::isSubtitle(playListName(m_folderList, i))) {
        --i;
        if (i < 0) i = count - 1;
    }
    playFile(i);
}

void KestrelMainView::decodeModeChange() {
    if (!m_player) return;
    // Remembers that the file was paused. afterLoading reads the flag and then leaves out the
    // resume, so a change of the decoder does not start a paused film.
    if (!m_player->playbackStatus()) m_pausedAfterLoading = 1;
    stopLoopTimer();
    m_player->pause();
    const QString path = getCurrentPathName();
    FileInfo* info = ::CreateFileInfoWithLock(platform::fileNameBytes(path).constData(), m_isBrowserPlay ? 1 : 0);
    if (!info) return;
    const bool q = ExtChecker::isQuickTimeVideo(path);
    const int mode = info->decodingMethod - 1;
    // The same choice as at the end of runURL, but made from the stored method alone, without the
    // general setting. A change to the rule has to be made in both places.
    const int quickTime = (mode == 1 && q && !m_isNet) ? 1 : 0;
    const int hybrid = quickTime ? 0 : mode;
    if (info->decodingMethod == 1) WriteSingleFileInfo(info);
    ReleaseFileInfoWithUnlock();
    // The same playback object opens its file again, so the screen goes back to the loading state.
    // Until afterLoading clears the flag, playFile does not start another file.
    m_isOpening = 1;
    QPointer<KestrelMainView> self(this);
    platform::dispatchMain([self] {
        if (self) self->beforeLoading();
    });
    m_player->decodingModeChanged(quickTime, hybrid);
    startLoopTimer();
}

// ---------------------------------------------------------------------------------------------------------------
// Control

void KestrelMainView::playCtrl(std::optional<bool> play) {
    if (!m_player) return;
    // Without a value the call toggles: a playing file is paused, a paused one resumed. The toggle
    // also queues the new state for the control view, which a call with an explicit value does not
    // do here.
    bool pause;
    if (play) {
        pause = !*play;
    } else {
        const int playing = m_player->playbackStatus();
        pause = playing != 0;
        queuePlayStatus(playing ? 0 : 1);
    }
    // After the end, playing starts again from 0, as there is nothing left to resume. Clearing the
    // mark also lets reachEnd act again the next time the end comes.
    if (m_isReachEnd) {
        if (!pause) m_player->seek(0);
        m_isReachEnd = 0;
    }
    if (pause) {
        // Nothing moves while paused: the position and end checks rest until the resume's status report. The bar
        // shows where playing stopped (the timer may not have come round since the file opened or was sought).
        stopLoopTimer();
        m_player->pause();
        if (m_player->duration() > 0) m_topView->setDuration(m_player->duration());
        showPosition();
    } else {
        if (m_player->is_preview_mode()) m_player->previeMode(false);
        m_player->resume();
    }
    RemoteControl::shared().notifyChanged();
}

// A scrub is this call, any number of sliderSeek calls and sliderEnd. In between the playback
// object is in preview mode, in which showPosition does not move the bar. m_updateAtSeekEnd tells
// sliderEnd whether the last position still has to be sought.
void KestrelMainView::sliderBegin() {
    if (!m_player) return;
    m_updateAtSeekEnd = 1;
    m_player->previeMode(true);
}

void KestrelMainView::sliderSeek() {
    if (!m_player) return;
    const double t = m_player->duration() * m_topView->position();
    m_updateAtSeekEnd = 1;
    // While the system view plays, seeking on every movement is left out for network sources, and
    // on devices of performance level 2 or lower unless is_quicktime() holds. The flag then stays
    // set, and sliderEnd makes the one seek.
    const bool deferred =
        m_player->hwView() && (m_isNet || (UIDeviceHardware::performance() <= 2 && !m_player->is_quicktime()));
    if (!deferred) {
        m_player->setCurrentPlaybackTime(static_cast<float>(t));
        m_updateAtSeekEnd = 0;
    }
}

void KestrelMainView::sliderEnd() {
    if (!m_player) return;
    const double t = m_player->duration() * m_topView->position();
    // Asked for just on a move backwards, to a time before the current position. It comes ahead of
    // the seek, so that the seek finds the buffer already dealt with.
    if (m_player->currentPlaybackTime() > t) m_player->flushBufferIfNeeded(static_cast<float>(t));
    if (m_updateAtSeekEnd) m_player->setCurrentPlaybackTime(static_cast<float>(t));
    m_player->previeMode(false);
}

void KestrelMainView::moveSliderTime(double seconds) {
    if (!m_player) return;
    const double d = m_topView->duration();
    // The inner max keeps the upper limit at 0 or more, since clamp requires its limits in order.
    // At 95 of 100 seconds, a step of +10 ends at 100 and puts the bar at 1.
    const double t = std::clamp(m_topView->getDisplayCurrentTime() + seconds, 0.0, std::max(0.0, d));
    // The bar has to move first, because sliderSeek works out its target from the bar's position.
    m_topView->putPosition(d > 0 ? t / d : 0);
    emit sliderMoved(t);
    sliderSeek();
}

// Moves the bar at once but seeks 0.2 s later. A further step within that time cancels the waiting
// seek and goes on from the time the bar shows, so several quick steps cost one seek to the final
// time. The timer is stopped meanwhile, as its updates would pull the bar back to the old
// position.
void KestrelMainView::movePlayTime(double seconds) {
    if (!m_player) return;
    stopLoopTimer();
    double t = m_topView->getDisplayCurrentTime() + seconds;
    if (seconds < 0) m_player->flushBufferIfNeeded(static_cast<float>(t));
    const double d = m_topView->duration();
    t = std::clamp(t, 0.0, std::max(0.0, d));
    m_topView->putPosition(d > 0 ? t / d : 0);
    emit sliderMoved(t);
    platform::cancelPerforms(&m_seekTag);
    QPointer<KestrelMainView> self(this);
    platform::performAfter(&m_seekTag, 0.2, [self, t] {
        if (self) self->seekWithUpdate(t);
    });
}

void KestrelMainView::seekWithUpdate(double seconds) {
    if (m_player) m_player->seek(static_cast<float>(seconds));
}

void KestrelMainView::setPlaySpeed(double speed) {
    if (m_player) m_player->setRate(static_cast<float>(speed));
}

void KestrelMainView::movePlaySpeed(double step) {
    if (m_player) m_player->setRate(static_cast<float>(m_player->rate() + step));
}

// Two decimals, so a rate of 1.5 reads "1.50x". The text is taken from the playback object and not
// from the speed that was asked for, so the labels show what is in effect.
void KestrelMainView::updateSpeedLabel() {
    if (!m_player) return;
    const QString text = QString::asprintf("%1.2fx", static_cast<double>(m_player->rate()));
    if (m_speedLabel1) m_speedLabel1->setText(text);
    if (m_speedLabel2) m_speedLabel2->setText(text);
    if (m_speedLabel3) m_speedLabel3->setText(text);
    if (m_topView) m_topView->speedChanged(m_player->rate());
}

void KestrelMainView::setSpeedLabel(const QString& text) {
    if (m_speedLabel3) m_speedLabel3->setText(text);
}

// The system volume is our own gain.
void KestrelMainView::toggleMute() {
    // The volume to return to is kept in the global values and not in this object, so sound muted
    // in one player screen can be brought back from a later one.
    const float v = platform::AudioQueue::systemVolume();
    if (v > 0) {
        GetGlobalValue()->mutedVolume = v;
        platform::AudioQueue::setSystemVolume(0);
    } else {
        platform::AudioQueue::setSystemVolume(GetGlobalValue()->mutedVolume.load());
    }
}

void KestrelMainView::volumeAdjust(double step) {
    platform::AudioQueue::setSystemVolume(static_cast<float>(platform::AudioQueue::systemVolume() + step));
}

void KestrelMainView::createTimer() {
    // startLoopTimer sees no timer until a queued call has made one, so two starts in quick
    // succession both get here. The second one ends at this test instead of leaving two timers
    // running.
    if (m_timer) return;
    m_timer = new QTimer(this);
    m_timer->setInterval(300);
    connect(m_timer, &QTimer::timeout, this, &KestrelMainView::looptime);
    m_timer->start();
}

// Returns true when a start was queued, not when the timer already runs. loadStatusChanged takes
// the result as "something changed" and reports the play state just in that case.
bool KestrelMainView::startLoopTimer() {
    if (m_timer) return false;
    QPointer<KestrelMainView> self(this);
    platform::dispatchMain([self] {
        if (self) self->createTimer();
    });
    return true;
}

bool KestrelMainView::stopLoopTimer() {
    if (!m_timer) return false;
    m_timer->stop();
    // looptime, the timer's own slot, can lead here, so the timer must not be deleted while its
    // signal is still being delivered.
    m_timer->deleteLater();
    m_timer = nullptr;
    return true;
}

// Runs every 300 ms while the timer exists: it looks for the end in software decoding, for a
// broken source in either mode, and moves the bar along.
void KestrelMainView::looptime() {
    if (!m_player) return;
    if (!m_player->hwView() && m_player->decoder() && ks_reach_end(m_player->decoder())) {
        QPointer<KSMainPlayer> p(m_player);
        // The end is passed on 0.75 s after it was seen. The timer is stopped right after this, as
        // the ticks in between would see the same end and schedule it again.
        platform::performAfter(&m_misc, 0.75, [p] {
            if (p) p->reachEnd();
        });
        stopLoopTimer();
    } else if (m_player->decoder() && ks_read_error(m_player->decoder())) {
        // Everything that arrived has played and the source broke off (in every mode: the core plays the sound).
        networkReadError();
    }
    updateTimeline();
}

void KestrelMainView::networkReadError() {
    playingFailed("network read error", QStringLiteral("Networkreaderror"));
}

void KestrelMainView::playbackError() {
    playingFailed("playback error", QStringLiteral("Playbackerror"));
}

// The common path of both error kinds. The timer stops first, so a read error that persists is not
// reported again on the next tick. The file is not closed, and m_isReachEnd stays as it was.
void KestrelMainView::playingFailed(const char* what, const QString& key) {
    if (!m_player) return;
    stopLoopTimer();
    if (m_player->playbackStatus()) m_player->pause();
    // In software, where it paused: a source that broke off is put back where its data ended.
    if (!m_player->hwView()) showPosition();
    queuePlayStatus(0);
    std::printf("player: %s on %s\n", what, platform::withoutUserInfo(m_openedPath).toUtf8().constData());
    std::fflush(stdout);
    // The file stays open where it stopped: the user may seek, play again or close.
    showPlaybackError(key);
}

void KestrelMainView::showPlaybackError(const QString& key) {
    const QString entry = playListName(m_folderList, m_playIndex);
    QString title = QUrl(entry).fileName();
    if (title.isEmpty()) title = QFileInfo(entry).fileName();
    if (title.isEmpty()) title = entry;
    showAlert(title, key);
}

void KestrelMainView::subtitleTooLarge(const QString& name) {
    showAlert(platform::withoutUserInfo(name), QStringLiteral("SubtitleTooLarge"));
}

void KestrelMainView::showAlert(const QString& title, const QString& key) {
    if (g_errorAlert) return; // one at a time
    auto* alert =
        new platform::Alert(platform::displayFileName(title), platform::localized(key), nullptr, QStringLiteral("OK"));
    // The guarded pointer becomes null by itself when the alert is deleted, so the test above then
    // lets the next message through.
    g_errorAlert = alert;
    alert->show();
}

void KestrelMainView::updateTimeline() {
    if (m_player && m_player->playbackStatus()) showPosition();
}

// The bar at the playback object's position; not during a scrub, where the bar leads.
void KestrelMainView::showPosition() {
    if (!m_player || m_player->is_preview_mode()) return;
    const double d = m_player->duration();
    if (d > 0) m_topView->putPosition(m_player->currentPlaybackTime() / d);
}

void KestrelMainView::loadStatusChanged(int status) {
    if (!m_player) return;
    // In the background nothing on the screen is updated; just music gets its timer. The status is
    // not stored either, so the same status still counts as new when it is reported after the
    // return.
    if (GetGlobalValue()->inBackground.load()) {
        if (m_musicMode) startLoopTimer();
        return;
    }
    if (status == m_loadStatus) return;
    int playing = 0;
    if (status == 2) {
        m_topView->setDuration(m_player->duration());
        playing = m_player->playbackStatus() ? 1 : 0;
        // Paused, the position timer stands: a seek that ended here (which the playback object may have moved,
        // as it keeps out of the last 10 s) shows where its picture is.
        if (!playing) showPosition();
    }
    m_loadStatus = status;
    // Both calls return whether they changed anything, which keeps a repeated report from sending
    // the same play state to the control view twice.
    const bool changed = playing ? startLoopTimer() : stopLoopTimer();
    if (changed) queuePlayStatus(playing);
    RemoteControl::shared().notifyChanged();
}

void KestrelMainView::reachEnd() {
    // The end can be reported more than once for one file, and a second pass would skip a track.
    // playFile and playCtrl clear the mark again.
    if (m_isReachEnd) return;
    m_isReachEnd = 1;
    stopLoopTimer();
    std::printf("player: reached the end of %s\n", platform::withoutUserInfo(m_openedPath).toUtf8().constData());
    std::fflush(stdout);
    // Music follows its repeat mode: 2 plays the same track again, 1 goes on and wraps from the
    // last track to the first, 0 stops here. A video follows the auto-play-next setting instead,
    // and not in the background.
    if (m_musicMode) {
        if (m_musicRepeat == 2) {
            playFile(m_playIndex);
            return;
        }
        if (m_musicRepeat == 1) {
            playFile(m_playIndex + 1);
            return;
        }
    } else if (GetSettingValue()->useAutoPlayNext && !GetGlobalValue()->inBackground.load()) {
        next();
        return;
    }
    queuePlayStatus(0);
    RemoteControl::shared().notifyChanged();
}

// Switches the right-hand panel and the bars between music and video. Entering music mode makes a
// new music view and resets shuffle and repeat, including the tags and images of the two buttons,
// which have to agree with the members. Music's right-hand panel is not shown on a pad.
void KestrelMainView::setMusicMode(int mode) {
    m_musicMode = mode;
    GetGlobalValue()->musicMode = mode;
    if (mode == 1) {
        m_rightMusicView->setVisible(!isPad());
        m_rightMenuView->hide();
        m_rightView = m_rightMusicView;
        delete m_musicView;
        m_musicView = new MusicViewController(this, m_overlapView);
        m_rightMusicView->raise(); // over the track list, which the music screen put on top
        m_musicShuffle = 0;
        m_musicLoopButton->setProperty("tag", 1);
        setPlayerButtonImage(m_musicLoopButton, "005_musicplayer_bottom_mode_repeat1" + deviceImageSuffix());
        m_musicShuffleButton->setProperty("tag", 0);
        setPlayerButtonImage(m_musicShuffleButton, "005_musicplayer_bottom_mode_shuffle0" + deviceImageSuffix());
        m_musicRepeat = 1;
    } else {
        m_rightMenuView->show();
        m_rightView = m_rightMenuView;
        m_rightMusicView->hide();
        delete m_musicView;
        m_musicView = nullptr;
    }
    if (m_topView) m_topView->setMusicMode(mode);
    if (m_bottomView) m_bottomView->setMusicMode(mode);
    placeRightPanel();
}

void KestrelMainView::touchMusicLoopMode() {
    // Cycles 1, 2, 0 and back to 1. The same number selects the button's image and is the repeat
    // mode that reachEnd tests.
    const int tag = (m_musicLoopButton->property("tag").toInt() + 1) % 3;
    m_musicLoopButton->setProperty("tag", tag);
    setPlayerButtonImage(m_musicLoopButton,
                         QStringLiteral("005_musicplayer_bottom_mode_repeat%1").arg(tag) + deviceImageSuffix());
    setLoop(tag);
}

void KestrelMainView::touchShuffle() {
    const int tag = m_musicShuffleButton->property("tag").toInt() ? 0 : 1;
    m_musicShuffleButton->setProperty("tag", tag);
    setPlayerButtonImage(m_musicShuffleButton,
                         QStringLiteral("005_musicplayer_bottom_mode_shuffle%1").arg(tag) + deviceImageSuffix());
    setShuffle(tag);
}

void KestrelMainView::setShuffle(int v) {
    m_musicShuffle = v;
    // Sorting moves the entries, so the name is noted first and the index looked up again
    // afterwards. Otherwise m_playIndex would point to whichever track now has the old position,
    // and next() would go on from there.
    const QString name = playListName(m_folderList, m_playIndex);
    PlayListServices::shared().sortWithMode(m_folderList, v == 1 ? 4 : 0);
    m_playIndex = PlayListServices::shared().getFileIndexFromFolderList(name, m_folderList);
    // The track list shows the play list in its new order, so a tapped row plays the track it names.
    if (m_musicView) m_musicView->setMusicList(m_folderList, m_currentPath);
    currentPlayingItemChanged(name);
}

void KestrelMainView::currentPlayingItemChanged(const QString& name) {
    if (m_bottomView && m_bottomView->titleLabel()) {
        // In browser play the title is just the host of the address; otherwise it is the part
        // after the last slash.
        const QString title = m_isBrowserPlay ? QUrl(name).host() : name.section(QLatin1Char('/'), -1);
        m_bottomView->titleLabel()->setText(platform::displayFileName(title));
    }
    if (m_musicMode && m_musicView) m_musicView->setCurrentPlayItem(name);
    RemoteControl::shared().notifyChanged();
}

// ---------------------------------------------------------------------------------------------------------------
// Remote control

void KestrelMainView::remoteControlReceivedWithEvent(int subtype) {
    const bool background = GetGlobalValue()->inBackground.load() != 0;
    // With multitasking switched off, a player in the background ignores remote commands
    // altogether. With it on, changing the track in the background is limited to music by the
    // tests below, and jumps in time work just in the foreground.
    if (!GetSettingValue()->useMultitasking && background) return;
    switch (subtype) {
    case RemoteControlPlay:
    case RemoteControlPause:
    case RemoteControlStop:
    case RemoteControlTogglePlayPause:
        playCtrl(std::nullopt);
        break;
    case RemoteControlNextTrack:
        if (!background || m_musicMode) next();
        break;
    case RemoteControlPreviousTrack:
        if (!background || m_musicMode) prev();
        break;
    case RemoteControlBeginSeekingBackward:
        if (!background) movePlayTime(-60);
        break;
    case RemoteControlEndSeekingForward:
        if (!background) movePlayTime(60);
        break;
    default:
        break;
    }
}

bool KestrelMainView::remoteIsPlaying() const {
    return m_player && m_player->playbackStatus();
}

double KestrelMainView::remotePosition() const {
    // A negative playback time is reported as 0, so the remote control does not get a position
    // before the start.
    return m_player ? std::max(0.0f, m_player->currentPlaybackTime()) : 0;
}

double KestrelMainView::remoteDuration() const {
    return m_player ? m_player->duration() : 0;
}

QString KestrelMainView::remoteTitle() const {
    return playListName(m_folderList, m_playIndex).section(QLatin1Char('/'), -1);
}

void KestrelMainView::remoteSetPosition(double seconds) {
    if (!m_player) return;
    // The absolute time becomes a step from the time shown: with 150 on the bar and 200 wanted, a
    // step of +50. That way the limits, the bar update and the delayed seek of movePlayTime apply
    // here too.
    movePlayTime(seconds - m_topView->getDisplayCurrentTime());
}

// ---------------------------------------------------------------------------------------------------------------
// Application events, root menu and close

void KestrelMainView::didEnterBackground() {
    if (GetGlobalValue()->pipActive.load() || !m_player) return;
    // With multitasking off a playing file is paused before the background state is passed on. The
    // position is written on either path, since an application in the background may be ended
    // without another chance to save.
    if (!GetSettingValue()->useMultitasking && m_player->playbackStatus()) {
        m_player->pause();
        queuePlayStatus(0);
    }
    m_player->backgroundEntered();
    m_player->writePlayPosition();
}

void KestrelMainView::willEnterForeground() {
    if (GetGlobalValue()->pipActive.load()) return;
    // Has to be cleared before loadStatusChanged is called below, which returns early while this
    // flag is set and would leave the bar without its duration.
    GetGlobalValue()->inBackground = 0;
    if (!m_player) return;
    if (m_musicMode && GetSettingValue()->useMultitasking && m_player->playbackStatus()) loadStatusChanged(2);
    m_player->backgroundLeaved();
}

void KestrelMainView::willTerminate() {
    if (m_player) m_player->writePlayPosition();
}

void KestrelMainView::showRootMenu(QObject* sender) {
    QPointer<KestrelMainView> self(this);
    if (GetGlobalValue()->menuShown.load() && GetSettingValue()->useAutoHideMenu)
        platform::performAfter(&m_menuTag, 5.0, [self] {
            if (self) self->showMenu(false);
        });
    // Without multitasking, opening the root menu counts as leaving a video: it is paused and its
    // position saved. Music goes on playing under the menu.
    if (!m_musicMode && !GetSettingValue()->useMultitasking && m_player) {
        m_player->pause();
        m_player->writePlayPosition();
        if (m_playCtrlUI) m_playCtrlUI->playStatusChanged(0);
    }
    PlayerHost::showRootMenu(sender);
    platform::StatusBar::setHidden(false);
}

void KestrelMainView::doneRootMenu(QObject* sender) {
    QPointer<KestrelMainView> self(this);
    if (GetGlobalValue()->menuShown.load() && GetSettingValue()->useAutoHideMenu)
        platform::performAfter(&m_menuTag, 5.0, [self] {
            if (self) self->showMenu(false);
        });
    PlayerHost::doneRootMenu(sender);
}

void KestrelMainView::touchClose() {
    if (m_player) {
        stopPIP();
        m_player->closePlayer();
        m_player->hide();
        m_player->deleteLater();
        m_player = nullptr;
    }
    // No member is used after this call, so the shell may let go of this screen in it.
    if (shell::MainViewController* r = root()) r->closePlayer(nullptr);
    shell::RecommendReview::updateConditionPlus();
}

// Takes the screen apart once; the mark makes a second call, as from the destructor after
// releaseImmediate, do nothing. Delayed calls, notifications and signal connections are cut first,
// so that none of them arrives while the members are being deleted.
void KestrelMainView::freeResource() {
    if (m_freed) return;
    m_freed = true;
    for (const void* tag :
         {static_cast<const void*>(this), static_cast<const void*>(&m_seekTag), static_cast<const void*>(&m_menuTag),
          static_cast<const void*>(&m_openTag), static_cast<const void*>(&m_misc)})
        platform::cancelPerforms(tag);
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    disconnect(&platform::AppLifecycle::shared(), nullptr, this, nullptr);
    if (qApp) disconnect(qApp, nullptr, this, nullptr);
    RemoteControl::shared().end(this);
    resignFirstResponder();
    if (m_player) {
        m_player->closePlayer();
        if (m_player->parentWidget() != m_overlapView) m_player->setParent(m_overlapView);
        delete m_player.data();
        m_player = nullptr;
    }
    // Comes after the player is gone: deleting the TV window would delete any child still in it
    // along with it.
    releaseTVOut();
    stopLoopTimer();
    if (m_gesture) {
        m_gesture->releaseGesture();
        m_gesture = nullptr;
    }
    delete m_musicView;
    m_musicView = nullptr;
    m_folderList.clear();
    delete m_topView;
    m_topView = nullptr;
    delete m_bottomView;
    m_bottomView = nullptr;
    // The sizes are kept by PlayerHost and not by the bars, so they have to be set to zero here or
    // the deleted bars would still take up room.
    setBarSizes(0, 0);
}

void KestrelMainView::releaseImmediate() {
    freeResource();
    if (PlayerHost::mainPlayerView() == this) PlayerHost::setMainPlayerView(nullptr);
}

// ---------------------------------------------------------------------------------------------------------------
// Bars, scaling, TV-out, picture in picture

void KestrelMainView::showMenu(std::optional<bool> show) {
    if (!m_topView) return;
    platform::cancelPerforms(&m_menuTag);
    // Without a value the call toggles by the top bar's alpha. The cast cuts off the fraction, so
    // a bar caught in the middle of a fade counts as hidden and is shown.
    const bool hide = show ? !*show : static_cast<int>(platform::alpha(m_topView->view())) != 0;
    // In music mode the bars do not hide. The automatic hiding needs no test of its own for this,
    // because its delayed call comes through here as well.
    if (hide && m_musicMode) return;
    if (view()->x() > 0) return;
    platform::StatusBar::setHidden(hide);
    const double a = hide ? 0 : 1;
    QWidget* top = m_topView->view();
    QWidget* bottom = m_bottomView->view();
    QWidget* right = m_rightView;
    platform::animate(0.3, [top, bottom, right, a] {
        platform::setAlpha(top, a);
        platform::setAlpha(bottom, a);
        platform::setAlpha(right, a);
    });
    // Set to the target state at once, while the fade still runs, because updateBarSizes and the
    // playback object read it below.
    GetGlobalValue()->menuShown = hide ? 0 : 1;
    if (!hide && GetSettingValue()->useAutoHideMenu) {
        QPointer<KestrelMainView> self(this);
        platform::performAfter(&m_menuTag, 5.0, [self] {
            if (self) self->showMenu(false);
        });
    }
    m_topView->setHidden();
    m_bottomView->setHidden();
    updateBarSizes();
    if (m_player) m_player->showMenuChanged();
}

int KestrelMainView::topBarSize() {
    return PlayerHost::topBarSize();
}

int KestrelMainView::bottomBarSize() {
    return PlayerHost::bottomBarSize();
}

void KestrelMainView::updateBarSizes() {
    // With the menu hidden both sizes are 0. Otherwise a phone gets 44 plus the status bar at the
    // top and, at the bottom, 102 in portrait or 51 in landscape plus the title strip; a pad gets
    // 61, or 122 with a two-line bar, plus the inset.
    if (!GetGlobalValue()->menuShown.load() || !m_topView) {
        setBarSizes(0, 0);
        return;
    }
    const int status = static_cast<int>(UIDeviceHardware::statusBarHeight());
    const int top = (isPad() ? 42 : 44) + status;
    int bottom;
    if (isPad()) {
        bottom = (m_topView->multilineBar() ? 122 : 61) + static_cast<int>(UIDeviceHardware::bottomInset());
    } else {
        const QSizeF s = platform::Device::current().windowSize();
        // The phone's bar carries the title strip above its rows: captions keep clear of it too.
        bottom = (s.width() > s.height() ? 51 : 102) + BottomViewController::kTitleHeight;
    }
    setBarSizes(top, bottom);
}

void KestrelMainView::scaleChange() {
    if (!m_player) return;
    // The cycle runs 0, 1, 2, 3 and back to 0. Step 3 fills the whole window and is available just
    // under the conditions below; where it is not, the step becomes 4, which goes straight from 2
    // back to 0.
    int step = m_scalingMode + 1;
    m_scalingMode = step;
    if (step == 1 || step == 2) m_player->setScalingMode(step);
    const bool tvOut = GetGlobalValue()->externalDisplayOn.load() != 0;
    if (step == 3) {
        const QSizeF s = platform::Device::current().windowSize();
        const bool available =
            UIDeviceHardware::isHomeButtonArea() && !tvOut && (isPad() || s.width() > s.height() || m_player->hwView());
        if (available) {
            QPointer<KSMainPlayer> p(m_player);
            const QRect bounds = keyWindowBounds();
            QWidget* parent = m_player->parentWidget();
            // The window's corner expressed in the parent's coordinates. Geometry is relative to
            // the parent, so without this shift the picture would be off by the parent's place in
            // the window.
            const QPoint origin = parent ? parent->mapFrom(parent->window(), QPoint(0, 0)) : QPoint();
            platform::animate(0.3, [p, bounds, origin] {
                if (p) p->setGeometry(bounds.translated(origin));
            });
            // Step 3 is mode 2 applied to the larger rectangle; the playback object itself is not
            // given a mode 3.
            m_player->setScalingMode(2);
        } else {
            step = 4;
        }
    }
    if (step >= 4) {
        // Just a player in the overlap view is put back to that view's size. One in the TV window
        // keeps the window's rectangle and has its mode reset below.
        if (m_player->parentWidget() == m_overlapView) {
            QPointer<KSMainPlayer> p(m_player);
            QWidget* parent = m_overlapView;
            auto place = [p, parent] {
                if (p && parent) p->setGeometry(parent->rect());
            };
            if (tvOut)
                place();
            else
                platform::animate(0.3, place);
        }
        m_scalingMode = 0;
        m_player->setScalingMode(0);
    }
    std::printf("player: scaling %d\n", m_scalingMode);
    std::fflush(stdout);
}

void KestrelMainView::createSecondaryDisplay() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    // An existing window is kept, so the call can be repeated, as playFile does for each file
    // while TV-out is on. The second entry of the screen list is the one used.
    if (m_tvOutWindow || screens.size() < 2) return;
    GlobalValue* g = GetGlobalValue();
    const int r = GetSettingValue()->tvResolution;
    if (r >= 0 && r <= 4) {
        g->externalWidth = kTvSizes[r].width();
        g->externalHeight = kTvSizes[r].height();
    }
    // Qt can neither list nor set a screen's modes: the screen's one mode (its current size) is the last listed
    // one, which the choice falls back to when the wanted size is not offered. Overscan has no counterpart.
    QScreen* screen = screens[1];
    const QRect geometry = screen->geometry();
    g->externalWidth = geometry.width();
    g->externalHeight = geometry.height();
    auto* window = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
    window->setObjectName(QStringLiteral("tvOutWindow"));
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setAutoFillBackground(true);
    QPalette pal = window->palette();
    pal.setColor(QPalette::Window, Qt::black);
    window->setPalette(pal);
    window->setGeometry(geometry);
    // Asking for the id makes Qt create the native window now; before that windowHandle() would be
    // null and the screen could not be set. The geometry is applied again afterwards, so that it
    // holds on the new screen.
    window->winId();
    if (window->windowHandle()) window->windowHandle()->setScreen(screen);
    window->setGeometry(geometry);
    window->show();
    g->externalWidth = window->width();
    g->externalHeight = window->height();
    m_tvOutWindow = window;
}

void KestrelMainView::releaseTVOut() {
    if (!m_tvOutWindow) return;
    // Deleting a widget deletes its children, so the player has to be moved out first if it is to
    // live on.
    if (m_player && m_player->parentWidget() == m_tvOutWindow) m_player->setParent(m_overlapView);
    delete m_tvOutWindow;
    m_tvOutWindow = nullptr;
}

void KestrelMainView::touchTVOut() {
    GlobalValue* g = GetGlobalValue();
    // Toggles, but with a single screen the result is off whatever the state was, which is also
    // how the removal of a screen ends TV-out.
    int on = g->externalDisplayOn.load() ? 0 : 1;
    if (QGuiApplication::screens().size() < 2) on = 0;
    g->externalDisplayOn = on;
    if (on) {
        createSecondaryDisplay();
        if (m_player && m_tvOutWindow) {
            m_player->setParent(m_tvOutWindow);
            m_player->setGeometry(m_tvOutWindow->rect());
            // Needed after the change of parent, which leaves a Qt widget hidden; the way back
            // below calls show() for the same reason.
            m_player->show();
            m_player->setScalingMode();
            m_player->showMenuChanged();
        }
    } else {
        if (m_player && m_overlapView && m_player->parentWidget() != m_overlapView) {
            m_player->setParent(m_overlapView);
            m_player->setGeometry(m_overlapView->rect());
            m_player->lower();
            m_player->show();
            QPointer<KSMainPlayer> p(m_player);
            platform::performAfter(&m_misc, 1.0, [p] {
                if (p) p->setScalingMode();
            });
            m_player->showMenuChanged();
        }
        // Just after the player has been moved back, so the window is empty when it is deleted.
        releaseTVOut();
    }
    std::printf("player: TV-out %s\n", on ? "on" : "off");
    std::fflush(stdout);
}

void KestrelMainView::touchPIP() {
    if (GetGlobalValue()->airPlayMute.load()) return;
    startPIP();
}

void KestrelMainView::startPIP() {
    // Picture in picture is not available here: nothing starts.
    if (!isPictureInPictureSupported()) return;
}

void KestrelMainView::stopPIP() {
    GetGlobalValue()->pipActive = 0;
}

void KestrelMainView::playeSettingChanged(const QString& menu) {
    // The whole text is compared, including the value after the colon, and a text that matches
    // none of these is ignored. "DolbyMobile" causes a jump of half a second back, which goes
    // through the delayed seek of movePlayTime.
    if (menu == QLatin1String("Flip")) {
        if (m_player) m_player->flipOptionChanged();
    } else if (menu == QLatin1String("DolbyMobile")) {
        movePlayTime(-0.5);
    } else if (menu == QLatin1String("HideVolume:1")) {
        hideVolume();
    } else if (menu == QLatin1String("HideVolume:0")) {
        removeVolume();
    }
}

void KestrelMainView::colorMenu() {
    PopupViewController::colorView(this);
}

void KestrelMainView::infoMenu() {
    PopupViewController::infoView(this);
}

void KestrelMainView::subtitleMenu() {
    PopupViewController::subtitleView(this);
    if (m_player) m_player->showMenuChanged();
}

void KestrelMainView::speedMenu() {
    QWidget* panel = m_musicMode ? m_rightMusicView : m_rightMenuView;
    QList<QWidget*> subviews;
    for (QObject* c : panel->children())
        if (auto* w = qobject_cast<QWidget*>(c)) subviews << w;
    // The position of the speed button among the panel's child widgets, which follows the order of
    // creation in loadView. If there are fewer children the offset falls back to 0 and the popup
    // opens at the top of the panel.
    const int index = m_musicMode ? 2 : 3;
    const double offset = index < subviews.size() ? subviews[index]->y() + (m_musicMode ? 5 : 2) : 0;
    PopupViewController::speedView(this, m_rightView, QPointF(0, offset));
}

void KestrelMainView::colorControlChanged(int on) {
    if (m_player) m_player->colorEnabled(on);
}

void KestrelMainView::redrawRenderView() {
    // For a paused file in the software view, where no new picture would come by itself to show a
    // change.
    if (m_player && !m_player->playbackStatus() && m_player->swView()) m_player->swView()->render();
}

bool KestrelMainView::playerNeedStopWhenChangingMenu(int32_t lowMemorySystem, int32_t videoWidth,
                                                     bool systemPlayerView) {
    // On a low-memory system a width of 1920 gives true in either view, 1280 just in the system
    // view, and 1279 in neither. With lowMemorySystem at 0 the result is false for any width.
    return lowMemorySystem > 0 && (videoWidth > 1280 || (videoWidth == 1280 && systemPlayerView));
}

bool KestrelMainView::playerNeedStopWhenChangingMenu() const {
    return playerNeedStopWhenChangingMenu(UIDeviceHardware::lowMemorySystem(), GetGlobalValue()->videoWidth.load(),
                                          m_player && m_player->hwView());
}

// The bars are laid out first, because the pad's bottom size depends on whether the top bar has
// one line or two. The playback object is told last, when the new sizes are in place.
void KestrelMainView::layoutSubviews() {
    if (m_topView) m_topView->layoutChanged();
    if (m_bottomView) m_bottomView->layoutSubviews();
    placeRightPanel();
    updateBarSizes();
    if (m_player) m_player->showMenuChanged();
}

void KestrelMainView::viewDidLayoutSubviews() {
    layoutSubviews();
    // Follows layoutSubviews, so the scaling is worked out again with the bars and panels already
    // in their new places.
    if (m_player) m_player->setScalingMode();
}

void KestrelMainView::willRotateToInterfaceOrientation(int orientation, double duration) {
    if (m_player) m_player->willRotate(orientation, duration);
    if (m_topView) m_topView->willRotate(orientation, duration);
}

/*
 * Runs the root of the program: a tab column and a host area for the player, library, network hub,
 * browser, settings and download screens, each made on first use by a ScreenFactories entry. A tab
 * touch creates its screen if needed, sets m_selectedTab and calls menuSelected, which shows and
 * hides screens by m_selectedTab and m_playerIsTop. The player lies over the selected tab without
 * changing it, so closing the player leads back there. Screens out of sight can be deleted under
 * memory pressure and are made again later. Widgets stay on the main thread; the background worker
 * uses only atomics, the stores and the app lifecycle.
 */
#include "shell/MainViewController.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Animate.h"
#include "platform/ui/AppLifecycle.h"
#include "platform/ui/StatusBar.h"
#include "platform/ui/Tag.h"
#include "platform/ui/Window.h"
#include "shell/ScreenFacts.h"
#include "shell/ShellStores.h"
#include "shell/UIDeviceHardware.h"

#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QIcon>
#include <QPalette>
#include <QRegion>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
}

namespace shell {
namespace {

// Set near the end of viewDidLoad, so mainController() is null until the view has loaded. The
// destructor clears it only when it still points at the controller being destroyed.
MainViewController* g_mainController = nullptr;

// Both the distance from one tab button to the next and the width of the column. A 56-pixel button
// at x 5 leaves 5 pixels on either side, 66 in all.
constexpr int kButtonStep = 66;
constexpr int kButtonSize = 56;
constexpr int kPanelY = 44;
constexpr int kHostTag = 200;
// Rounds, not seconds: the time they cover is this count times g_backgroundTick, which is 590
// seconds at the default tick of 1.
constexpr int kBackgroundRounds = 590;
// How long after a hand-over into a fresh window the library is built under the player (seconds): after the
// window's next pass, where it paints the player and answers the input that waited, and before the open's next step
// (a tenth of a second after the hand-over).
constexpr double kLibraryBehindPlayerDelay = 0.05;
// Pause in seconds between the building turns of the library, which lets the main loop handle
// input and painting in between.
constexpr double kLibraryBehindPlayerStep = 0.01;

// Seconds per round of the background worker. Atomic because the main thread can set it while a
// worker reads it.
std::atomic<double> g_backgroundTick{1.0};
std::atomic<int> g_workers{0};
std::atomic<int> g_workerGeneration{0}; // bumped when the root controller goes, so stray workers stop

// Folder-list entries of a handed-over item: a file of unknown size, as the player's list wants it.
QVariantMap listEntry(const QString& name) {
    QVariantMap entry;
    entry.insert(QStringLiteral("name"), name);
    // A nominal size (the real one is not known for an address) that both play-list rules admit: the media list
    // takes 102400 bytes and more, the music list only more than 102400, which had left every song handed over out of
    // its own play list ("nothing to open").
    entry.insert(QStringLiteral("size"), QVariant::fromValue<qint64>(102401));
    // The attribute key itself, not a file type: never the folder type, so the entry counts as a file.
    entry.insert(QStringLiteral("type"), QStringLiteral("NSFileType"));
    return entry;
}

// The file name is kept as a property even when the resource is absent. In that case the icon is
// cleared, so the button does not go on showing its earlier state.
void setButtonImage(QPushButton* button, const QString& file) {
    if (!button) return;
    button->setProperty("imageName", file);
    const QString path = platform::Bundle::pathForResource(file);
    button->setIcon(path.isEmpty() ? QIcon() : QIcon(path));
}

// The screens' host lies over the tab column; it takes touches only where a screen covers it, so the column
// answers wherever a screen has slid aside.
class ScreenHostFilter : public QObject {
public:
    // The host is the parent and destroys the filter with itself. The first update sets the mask
    // at once, since until a child event arrives nothing else would.
    explicit ScreenHostFilter(QWidget* host) : QObject(host), m_host(host) {
        host->installEventFilter(this);
        update();
    }

    // The mask is the union of the children's rectangles. isHidden() is asked instead of
    // isVisible(), so a child counts even while the window itself is not shown yet. Children that
    // are windows of their own are skipped, because their geometry is in screen coordinates.
    void update() {
        QRegion region;
        for (QObject* child : m_host->children()) {
            auto* w = qobject_cast<QWidget*>(child);
            if (w && !w->isHidden() && !w->isWindow()) region += w->geometry();
        }
        // An empty mask means "no mask": point it outside the host instead.
        m_host->setMask(region.isEmpty() ? QRegion(-2, -2, 1, 1) : region);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        // A screen entering the host is watched from then on, so its later moves, size changes and
        // shows or hides reach the second group of cases and renew the mask. A screen leaving the
        // host takes its rectangle out of it.
        case QEvent::ChildAdded:
        case QEvent::ChildRemoved:
            if (watched == m_host) {
                auto* ce = static_cast<QChildEvent*>(event);
                if (ce->child()->isWidgetType()) {
                    if (event->type() == QEvent::ChildAdded)
                        ce->child()->installEventFilter(this);
                    else
                        ce->child()->removeEventFilter(this);
                }
                update();
            }
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::ShowToParent:
        case QEvent::HideToParent:
            // A move or resize of the host itself leaves its children where they are in host
            // coordinates, and the mask is in those coordinates too.
            if (watched != m_host) update();
            break;
        default:
            break;
        }
        // The filter only observes; returning true would keep the events from the widgets they are
        // meant for.
        return false;
    }

private:
    QWidget* m_host;
};

// The application sets every screen's factory before launch; the root controller has no screen of its own to put
// in a slot that has none.
template <class Factory> const Factory& required(const Factory& factory, const char* screen) {
    // qFatal ends the process, so callers may call the returned factory without testing it. A
    // factory that may be absent is tested at its place of use instead.
    if (!factory) qFatal("the root controller has no factory for the %s screen", screen);
    return factory;
}

} // namespace

// ---- orientation rule ------------------------------------------------------------------------------------------

int rootOrientationMask(bool useLandscape, bool rotationLock, bool playerExists, bool widerThanHigh) {
    // A mask of 0 allows no turn at all, which is how the rotation lock holds the current position
    // while a player exists. In landscape mode the lock also needs a window wider than high: at
    // 800 by 600 the result is 0, but at 600 by 800 landscape is still offered, so the window can
    // get there before it is held.
    if (useLandscape) {
        if (rotationLock && playerExists && widerThanHigh) return 0;
        return platform::MaskLandscape;
    }
    if (rotationLock && playerExists) return 0;
    return platform::MaskAll; // 30, as the settings and screens number it
}

bool rootShouldAutorotate(int orientation, bool useLandscape, bool rotationLock, bool playerExists,
                          bool widerThanHigh) {
    // The same rule as the mask, asked for one orientation. Without the landscape setting the
    // orientation itself does not matter, only the lock does; with it, the two landscape positions
    // are accepted unless the lock holds a window that is already wide.
    if (!useLandscape) return !(rotationLock && playerExists);
    if (rotationLock && playerExists && widerThanHigh) return false;
    return orientation == platform::OrientationLandscapeRight || orientation == platform::OrientationLandscapeLeft;
}

RotateController::RotateController() : platform::ViewController(QStringLiteral("RotateController")) {}

// Reports that no player exists, so the rotation lock cannot reduce this mask to 0. ForceRotate
// depends on that while this controller is briefly the root.
int RotateController::supportedInterfaceOrientations() const {
    return rootOrientationMask(stores::useLandscape(), stores::rotationLock(), false,
                               currentScreenWidth() > currentScreenHeight());
}

// ---- creation ----------------------------------------------------------------------------------------------------

MainViewController::MainViewController()
    : platform::ViewController(platform::ViewController::deviceNibName(QStringLiteral("MainViewController"))) {}

MainViewController::~MainViewController() {
    // The generation goes up first, so a running worker ends at its next round. Timers and
    // observers follow before any screen is deleted, because their callbacks capture this
    // controller and could otherwise run during the teardown. Deleting a screen that was not made
    // is harmless, as its pointer is null.
    ++g_workerGeneration;
    platform::cancelPerforms(this);
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    if (m_splashView) delete m_splashView.data();
    for (BaseViewController* s :
         {static_cast<BaseViewController*>(m_playerView.data()),
          static_cast<BaseViewController*>(m_downloadView.data()), m_webView.data(), m_settingView.data(),
          static_cast<BaseViewController*>(m_wifiView.data()), static_cast<BaseViewController*>(m_folderView.data())})
        delete s;
    if (g_mainController == this) g_mainController = nullptr;
}

MainViewController* MainViewController::mainController() {
    return g_mainController;
}

void MainViewController::initClass() {
    // Every screen class is linked in and ready; nothing needs loading ahead here.
}

// The order matters: the outlets must exist before the host filter, the connections and the first
// layout use them, and the tab arrays must be filled before updateButton and adjustButtonPosition
// run.
void MainViewController::viewDidLoad() {
    initClass();
    // Sets the level for the whole process, so FFmpeg writes no messages from here on.
    av_log_set_level(AV_LOG_QUIET);
    std::fprintf(stderr, "Documents: %s\n", platform::documentsPath().c_str());

    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(this, platform::kApplicationDidEnterBackgroundNotification,
                       [this](const platform::Notification&) { didEnterBackground(); });
    center.addObserver(this, platform::kApplicationWillEnterForegroundNotification,
                       [this](const platform::Notification&) { willEnterForeground(); });
    connect(&platform::AppLifecycle::shared(), &platform::AppLifecycle::didReceiveMemoryWarning, this,
            [this] { didReceiveMemoryWarning(); });

    // This entry is optional, unlike the screen factories: when it is not set, the decoder's
    // thread count is left alone.
    if (auto& setThreads = ScreenFactories::shared().setDecoderThreads) setThreads(UIDeviceHardware::getCPUCores());

    center.addObserver(this, "Add_Download",
                       [this](const platform::Notification& n) { addDownload(n.object.toMap()); });
    center.addObserver(this, "See_Download", [this](const platform::Notification&) { seeDownload(); });

    // The outlets of the nib; anything missing is made here so the controller always has its parts.
    QWidget* root = view();
    m_screenHost = platform::subviewWithTag(root, kHostTag);
    if (!m_screenHost) {
        m_screenHost = new QWidget(root);
        m_screenHost->setObjectName(QStringLiteral("areaView"));
        platform::setTag(m_screenHost, kHostTag);
    }
    // The same widget under a second name, not a separate area.
    m_areaView = m_screenHost;
    m_leftMenuView = outlet("leftMenuView");
    if (!m_leftMenuView) {
        m_leftMenuView = new QWidget(root);
        m_leftMenuView->setObjectName(QStringLiteral("leftMenuView"));
    }
    m_homeButton = outlet<QPushButton>("homeButton");
    if (!m_homeButton) {
        m_homeButton = new QPushButton(m_leftMenuView);
        m_homeButton->setObjectName(QStringLiteral("homeButton"));
    }
    m_contorlPannel = outlet<QScrollArea>("contorlPannel");
    if (!m_contorlPannel) {
        m_contorlPannel = new QScrollArea(m_leftMenuView);
        m_contorlPannel->setObjectName(QStringLiteral("contorlPannel"));
    }
    m_contorlPannel->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_contorlPannel->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_contorlPannel->setFrameShape(QFrame::NoFrame);
    // The content keeps the height that adjustButtonPosition gives it, so the column can scroll
    // when the window is too low for the tabs. A resizable content would be fitted to the panel
    // instead.
    m_contorlPannel->setWidgetResizable(false);
    m_panelContent = m_contorlPannel->widget();
    if (!m_panelContent) {
        m_panelContent = new QWidget;
        m_panelContent->setObjectName(QStringLiteral("panelContent"));
        m_contorlPannel->setWidget(m_panelContent);
    }
    // The two arrays run in step: names[i] finds the outlet, or names the new button, that is
    // stored through byName[i]. A button added to one needs its partner at the same index in the
    // other.
    const char* names[6] = {"folderButton",  "wifiButton",   "webButton",
                            "settingButton", "playerButton", "downloadButton"};
    QPushButton** byName[6] = {&m_folderButton,  &m_wifiButton,   &m_webButton,
                               &m_settingButton, &m_playerButton, &m_downloadButton};
    for (int i = 0; i < 6; ++i) {
        QPushButton* b = outlet<QPushButton>(names[i]);
        if (!b) {
            b = new QPushButton(m_panelContent);
            b->setObjectName(QLatin1String(names[i]));
        }
        b->setFlat(true);
        b->setFocusPolicy(Qt::NoFocus);
        b->setIconSize(QSize(kButtonSize, kButtonSize));
        b->resize(kButtonSize, kButtonSize);
        *byName[i] = b;
    }
    m_homeButton->setFocusPolicy(Qt::NoFocus);
    m_homeButton->setIconSize(QSize(36, 36));
    // The column is drawn dark from top to bottom, the panel's empty part included.
    QPalette dark = m_leftMenuView->palette();
    dark.setColor(QPalette::Window, QColor(18, 18, 20));
    dark.setColor(QPalette::Base, QColor(18, 18, 20));
    for (QWidget* w :
         {m_leftMenuView, static_cast<QWidget*>(m_contorlPannel), m_contorlPannel->viewport(), m_panelContent}) {
        w->setPalette(dark);
        // A plain widget paints its palette background only with this set; the palette alone would
        // leave the column undrawn.
        w->setAutoFillBackground(true);
    }
    // The tab column lies under the screens; the screens' host passes touches to it where no screen covers it.
    m_leftMenuView->lower();
    // No pointer is kept, because the host owns the filter.
    new ScreenHostFilter(m_screenHost);

    connect(m_folderButton, &QPushButton::clicked, this, [this] { touchExplorer(m_folderButton); });
    connect(m_wifiButton, &QPushButton::clicked, this, [this] { touchWIFI(m_wifiButton); });
    connect(m_webButton, &QPushButton::clicked, this, [this] { touchWeb(m_webButton); });
    connect(m_settingButton, &QPushButton::clicked, this, [this] { touchSetting(m_settingButton); });
    connect(m_playerButton, &QPushButton::clicked, this, [this] { touchPlayer(m_playerButton); });
    connect(m_downloadButton, &QPushButton::clicked, this, [this] { touchDownload(m_downloadButton); });
    connect(m_homeButton, &QPushButton::clicked, this, [this] { touchHome(m_homeButton); });
    setButtonImage(m_homeButton, QStringLiteral("006_common_menutab_button_home.png"));
    setButtonImage(m_playerButton, QStringLiteral("006_common_menutab_button_0_playing.png"));

    layoutRootView();
    becomeLandscape();

    const float version = systemVersion();
    if (version < 11.0f) {
        platform::StatusBar::setHidden(false);
        // layoutRootView keeps the menu's y on systems below 11 instead of working it out, so it
        // has to be set here once.
        m_leftMenuView->move(m_leftMenuView->x(), static_cast<int>(statusBarHeight()));
    }

    m_splashView = new SplashViewController(this);

    // Indexed by tab number, as is the button array below; updateButton puts the two together.
    // "006_common_menutab_button_1_media_" becomes the file ending in "media_01.png" when selected
    // and "media_00.png" otherwise. The player's entry has no such ending because updateButton
    // skips that tab.
    const QString images[6] = {QStringLiteral("006_common_menutab_button_1_media_"),
                               QStringLiteral("006_common_menutab_button_2_wifi_"),
                               QStringLiteral("006_common_menutab_button_4_browser_"),
                               QStringLiteral("006_common_menutab_button_3_setting_"),
                               QStringLiteral("006_common_menutab_button_0_playing"),
                               QStringLiteral("006_common_menutab_button_4_download_")};
    QPushButton* buttons[6] = {m_folderButton,  m_wifiButton,   m_webButton,
                               m_settingButton, m_playerButton, m_downloadButton};
    for (int i = 0; i < 6; ++i) {
        m_buttonImageName[i] = images[i];
        m_tabButton[i] = buttons[i];
        updateButton(i, false);
    }
    m_webButton->setHidden(version < 8.0f);
    // Both buttons start hidden: the download button appears with the first added download, the
    // player button when something is played. This comes before adjustButtonPosition, which leaves
    // no gap for a hidden one.
    m_downloadButton->hide();
    m_playerButton->hide();
    adjustButtonPosition();

    m_isLocking = false;
    g_mainController = this;

    // Run once more a tenth of a second later, in a turn after the one that loads the view.
    if (version >= 8.0f) platform::performAfter(this, 0.1, [this] { becomeLandscape(); });
}

// The root view's own arithmetic: the tab column down the left and, over it, the screens' host, both below the
// status bar (or the safe area of a phone with a home indicator).
namespace {
// The screens follow their container's size, keeping their place (a slid-aside screen stays slid aside).
void followSize(QWidget* container, QSize& last, std::initializer_list<QWidget*> skip) {
    // The first call only records the size, as there is nothing to compare with. After that each
    // child grows or shrinks by the container's change: from 800 by 600 to 1000 by 700, a child of
    // 800 by 600 at x 66 becomes 1000 by 700 and stays at x 66. Sizes stop at 0, and the skipped
    // widgets are those the caller places itself.
    const QSize now = container->size();
    if (last.isValid() && last != now) {
        const int dw = now.width() - last.width(), dh = now.height() - last.height();
        for (QObject* child : container->children()) {
            auto* w = qobject_cast<QWidget*>(child);
            if (!w || w->isWindow() || std::find(skip.begin(), skip.end(), w) != skip.end()) continue;
            w->resize(std::max(0, w->width() + dw), std::max(0, w->height() + dh));
        }
    }
    last = now;
}
} // namespace

void MainViewController::layoutRootView() {
    if (!isViewLoaded()) return;
    // Covers children placed directly in the root view. The column and the host are skipped
    // because they get their exact rectangles below, inside the safe area.
    followSize(view(), m_lastRootSize, {m_leftMenuView, m_screenHost});
    const QRect bounds = view()->rect();
    QMargins safe;
    if (auto* w = platform::Window::main()) safe = w->safeAreaInsets();
    const int top = std::max(static_cast<int>(platform::StatusBar::kHeight), safe.top());
    const int height = std::max(0, bounds.height() - top - safe.bottom());
    if (m_screenHost)
        m_screenHost->setGeometry(safe.left(), top, std::max(0, bounds.width() - safe.left() - safe.right()), height);
    if (m_leftMenuView) {
        const int menuY = systemVersion() < 11.0f ? m_leftMenuView->y() : top;
        m_leftMenuView->setGeometry(safe.left(), menuY, kButtonStep, std::max(0, bounds.height() - menuY));
    }
    // Must follow the host's setGeometry: it compares the host's new size with the last one, so
    // running earlier would leave the screens one layout behind.
    if (m_screenHost) followSize(m_screenHost, m_lastHostSize, {});
    if (m_homeButton) m_homeButton->setGeometry(0, 0, kButtonStep, kPanelY);
    if (m_contorlPannel) {
        // The panel reaches 20 points short of the view's bottom edge, from its own y.
        const int panelY = m_contorlPannel->y();
        // A y of 0 means that the panel has not been placed yet and gets the default. With a view
        // 700 high and y at 44, the panel's height is 700 - 20 - 44 = 636.
        const int y = panelY > 0 ? panelY : kPanelY;
        m_contorlPannel->setGeometry(0, y, kButtonStep, std::max(0, bounds.height() - 20 - y));
    }
}

void MainViewController::viewDidLayoutSubviews() {
    layoutRootView();
}

void MainViewController::viewWillAppear(bool animated) {
    layoutRootView();
    // Passed on to the library and the settings only, and only where they exist; no screen is
    // created by appearing.
    if (m_folderView) m_folderView->viewWillAppear(animated);
    if (m_settingView) m_settingView->viewWillAppear(animated);
}

// ---- tabs ------------------------------------------------------------------------------------------------------

void MainViewController::updateButton(int tab, bool selected) {
    // The player tab keeps the one image set in viewDidLoad. The range test lets callers pass any
    // number, including the -1 that stands for no selected tab.
    if (tab < 0 || tab > 5 || tab == TabPlayer || !m_tabButton[tab]) return;
    setButtonImage(m_tabButton[tab], m_buttonImageName[tab] + QStringLiteral("0%1.png").arg(selected ? 1 : 0));
}

void MainViewController::adjustButtonPosition() {
    // Stacks the buttons without gaps for hidden ones. Four tabs land at y 10, 76, 142 and 208,
    // and the content becomes 208 + 56 = 264 high. Callers must show or hide the player and
    // download buttons first, since their hidden state is read here.
    int y = 10;
    int last = y;
    auto place = [&](QPushButton* b) {
        b->move(5, y);
        last = y;
        y += kButtonStep;
    };
    if (!m_playerButton->isHidden()) place(m_playerButton);
    place(m_folderButton);
    place(m_wifiButton);
    if (systemVersion() >= 8.0f)
        place(m_webButton);
    else
        m_webButton->hide();
    place(m_settingButton);
    if (!m_downloadButton->isHidden()) place(m_downloadButton);
    m_panelContent->resize(kButtonStep, last + kButtonSize);
}

void MainViewController::hideScreen(BaseViewController* screen) {
    if (screen) screen->setHidden(true);
}

void MainViewController::showScreen(BaseViewController* screen, bool shown) {
    if (screen) screen->setHidden(!shown);
}

void MainViewController::menuSelected(BaseViewController* screen) {
    // The common end of a tab touch. The caller has already set m_selectedTab, and for the player
    // m_playerIsTop, because the button images and the visibility of the screens are worked out
    // from these two and not from the screen passed in.
    if (!screen) return;
    screen->view()->raise();
    screen->doneRootMenu(this);
    for (int i = 0; i <= 5; ++i)
        updateButton(i, i == m_selectedTab);
    const int tab = m_selectedTab;
    // With the player on top the other screens are hidden and it gets the keyboard. Otherwise the
    // selected tab alone is shown and the player gives the keyboard up; it is hidden but not
    // deleted, so the player button can bring it back.
    if (screen == m_playerView && m_playerIsTop) {
        hideScreen(m_downloadView);
        hideScreen(m_webView);
        hideScreen(m_settingView);
        hideScreen(m_wifiView);
        hideScreen(m_folderView);
        showScreen(m_playerView, true);
        m_playerView->becomeFirstResponder();
    } else {
        if (screen != m_playerView) m_playerIsTop = false;
        if (m_playerView) m_playerView->resignFirstResponder();
        showScreen(m_folderView, tab == TabLibrary);
        showScreen(m_wifiView, tab == TabWifi);
        showScreen(m_webView, tab == TabWeb);
        showScreen(m_downloadView, tab == TabDownload);
        showScreen(m_settingView, tab == TabSetting);
        hideScreen(m_playerView);
    }
    // The download list redraws itself only while it can be seen. Progress reported behind another
    // screen costs no display work.
    if (m_downloadView) m_downloadView->setEnableDisplayUpdate(!m_playerIsTop && tab == TabDownload);
    if (isiPhoneX()) {
        // The home indicator follows prefersHomeIndicatorAutoHidden(); a desktop window has none to update.
        platform::performAfter(this, 0.5, [] {});
    }
}

void MainViewController::showRootMenu(QObject* sender) {
    m_topController = sender;
}

void MainViewController::touchExplorer(QObject*) {
    m_splashView = nullptr;
    // A library still due under the player is made there now: the player stays.
    if (!m_folderView && m_libraryBehindPending) buildLibraryBehindPlayer(true);
    // A library made from scratch by this touch ends a player that is still there; one that is
    // merely pending was finished just above and leaves the player alone.
    if (!m_folderView) {
        freePlayer();
        m_folderView = required(ScreenFactories::shared().library, "library")(this);
    }
    // An existing player keeps the library as it was. After freePlayer there is none, so a newly
    // made library gets its first refresh here.
    if (!m_playerView) m_folderView->doRefresh();
    m_selectedTab = TabLibrary;
    menuSelected(m_folderView);
}

void MainViewController::touchWIFI(QObject*) {
    m_splashView = nullptr;
    if (!m_wifiView) m_wifiView = required(ScreenFactories::shared().networkHub, "network hub")(this);
    // Set before menuSelected, which reads it to choose the screen to show; the other tab methods
    // keep the same order.
    m_selectedTab = TabWifi;
    menuSelected(m_wifiView);
}

void MainViewController::touchWeb(QObject*) {
    m_splashView = nullptr;
    if (!m_webView) m_webView = required(ScreenFactories::shared().webBrowser, "web browser")(this);
    m_selectedTab = TabWeb;
    menuSelected(m_webView);
}

void MainViewController::touchSetting(QObject*) {
    m_splashView = nullptr;
    if (!m_settingView) m_settingView = required(ScreenFactories::shared().settings, "settings")(this);
    m_selectedTab = TabSetting;
    menuSelected(m_settingView);
}

void MainViewController::touchPlayer(QObject*) {
    // Set first, because menuSelected takes its player branch only with this flag. m_selectedTab
    // stays as it is, so the tab under the player is remembered for closePlayer.
    m_playerIsTop = true;
    hideScreen(m_downloadView);
    hideScreen(m_webView);
    hideScreen(m_settingView);
    hideScreen(m_wifiView);
    hideScreen(m_folderView);
    PlayerScreen* player = getPlayer();
    showScreen(player, true);
    menuSelected(player);
}

void MainViewController::touchDownload(QObject*) {
    if (!m_downloadView) {
        const auto& make = required(ScreenFactories::shared().downloadCenter, "Download Center");
        m_downloadView = make(this, QStringLiteral("DownloadController"));
        m_downloadView->setDelegate(this);
    }
    showScreen(m_downloadView, true);
    // Remembered for closeDownloadView. A second touch on the tab must not overwrite it, or
    // closing would lead from the download screen back to itself.
    if (m_selectedTab != TabDownload) m_downloadView->setBeforeSelectedTab(m_selectedTab);
    m_selectedTab = TabDownload;
    menuSelected(m_downloadView);
}

void MainViewController::touchHome(QObject*) {
    if (m_splashView) delete m_splashView.data();
    m_splashView = new SplashViewController(this);
    QWidget* splash = m_splashView->view();
    platform::setAlpha(splash, 0.0);
    platform::animate(0.3, [this, splash] {
        // With no tab selected, isVisibleTab is false for every tab, so releaseMenuViews drops the
        // menu screens; the network hub still stays when it must be kept alive. Setting this later
        // would spare the screen that was open.
        m_selectedTab = -1;
        releaseMenuViews();
        platform::setAlpha(splash, 1.0);
        // releaseMenuViews leaves the download screen out, so it is released here by name.
        if (m_downloadView) releaseScreen(m_downloadView);
        m_downloadView = nullptr;
        m_downloadButton->hide();
        for (int i = 0; i <= 3; ++i)
            updateButton(i, false);
        // Used instead of freePlayer because the button and column changes follow here together
        // with those for the download button, and one call of adjustButtonPosition serves both.
        removePlayerNow();
        m_contorlPannel->move(m_contorlPannel->x(), kPanelY);
        m_playerIsTop = false;
        m_playerButton->hide();
        adjustButtonPosition();
    });
}

void MainViewController::callTabAction(int tab) {
    switch (tab) {
    case TabLibrary:
        touchExplorer(nullptr);
        break;
    case TabWifi:
        touchWIFI(nullptr);
        break;
    case TabWeb:
        touchWeb(nullptr);
        break;
    case TabSetting:
        touchSetting(nullptr);
        break;
    case TabDownload:
        touchDownload(nullptr);
        break;
    // The player tab and -1 both end here and change nothing.
    default:
        break;
    }
}

// ---- player ------------------------------------------------------------------------------------------------------

PlayerScreen* MainViewController::getPlayer() {
    if (!m_playerView) m_playerView = required(ScreenFactories::shared().player, "player")(this);
    return m_playerView;
}

QString MainViewController::lockedAncestor(const QString& folder) const {
    // Finds the lock that governs a folder, or returns empty. The result is in lock form, the same
    // form as the stored entries, so passwordInput can later compare the pad's path with them
    // directly.
    const QVariantList locks = stores::getPasswordList();
    if (locks.isEmpty()) return QString();
    // The folder itself and every folder above it, lexically and with links resolved, in lock form.
    QStringList forms;
    // For "/a/b/c" the forms are "/a/b/c", "/a/b" and "/a"; the root itself is not tried. The
    // nearest folder comes first, so its lock wins over one further up. The second path catches a
    // folder reached through a link, and it is empty, adding nothing, when the folder does not
    // exist.
    for (QString dir : {QDir::cleanPath(folder), QFileInfo(folder).canonicalFilePath()}) {
        while (!dir.isEmpty()) {
            forms << stores::lockForm(dir);
            const int slash = dir.lastIndexOf(QLatin1Char('/'));
            if (slash <= 0) break;
            dir.truncate(slash);
        }
    }
    for (const QString& form : forms) {
        for (const QVariant& entry : locks) {
            if (entry.toMap().value(QStringLiteral("path")).toString() == form) return form;
        }
    }
    return QString();
}

void MainViewController::playerLaunched(const QString& media, const std::optional<QString>& sub1,
                                        const std::optional<QString>& sub2) {
    // Taken before anything is created. Without a library, this launch has to choose the library
    // tab itself and build the screen afterwards; with one, the current tab stays selected.
    const bool libraryBehind = !m_folderView;
    if (libraryBehind) {
        if (m_splashView) delete m_splashView.data();
        m_splashView = nullptr;
        m_selectedTab = TabLibrary;
        for (int i = 0; i <= 5; ++i)
            updateButton(i, i == TabLibrary);
    }
    PlayerScreen* player = getPlayer();
    // The player may be left over from a browser launch, so both browser marks are cleared before
    // the new list is handed over.
    player->setIsBrowserPlay(false);
    player->setBrowerItem(QVariant());

    QVariantList list{listEntry(media)};
    if (sub1) list << listEntry(*sub1);
    if (sub2) list << listEntry(*sub2);

    if (!media.contains(QLatin1String("file://"))) {
        // Text encoding 0: UTF-8.
        player->setFolderList_list_currentPath_currentFile_user_password_encoding(nullptr, list, QString(), media,
                                                                                  QString(), QString(), 0);
    } else {
        QString path = media;
        path.remove(QStringLiteral("file://"));
        QVariantMap first = list.first().toMap();
        first.insert(QStringLiteral("name"), path);
        list[0] = first;
        const QString folder = QFileInfo(path).path();
        // A file anywhere below a locked folder waits behind the pad, not only one directly inside it.
        const QString locked = lockedAncestor(folder);
        if (!locked.isEmpty()) {
            // Type 3 is the one kind passwordInput answers, and the path tells it which lock to
            // check. The pause is requested before the list is handed over, so the file does not
            // start playing behind the pad.
            PasswordInput* pad = PasswordInput::initNib();
            pad->setDelegate(this);
            pad->setPath(locked);
            pad->setType(3);
            presentModalViewController(pad, true);
            player->setPauseAfterLoading();
        }
        player->setFolderList(list, QString(), path);
    }
    // m_folderView is null in a fresh window, and then no caller is slid aside;
    // buildLibraryBehindPlayer does that once the library exists.
    playerSelectedFromFolderView(m_folderView);
    // The library is the tab under the player. It is built in a turn of its own once the player shows, so the
    // hand-over into a fresh window does not hold the window for both screens at once; and not at once: a timer due
    // now would run in the same pass of the main loop as this turn, before the input that waited for it.
    if (libraryBehind && !m_libraryBehindPending) {
        m_libraryBehindPending = true;
        platform::performAfter(this, kLibraryBehindPlayerDelay, [this] { buildLibraryBehindPlayer(); });
    }
}

// Moves the library one stage further per call: created in m_libraryBuilding, then placed in the
// host, then taken over as m_folderView. With `whole` set, the remaining stages run in this one
// call, whichever stage had been reached.
void MainViewController::buildLibraryBehindPlayer(bool whole) {
    if (m_folderView || !m_playerView) {
        // Cleared before touchExplorer is called below: with the flag still set and no library,
        // touchExplorer would call back into this method without end.
        m_libraryBehindPending = false;
        if (m_libraryBuilding) releaseScreen(std::exchange(m_libraryBuilding, nullptr));
        // The player went before this turn came: the library is simply chosen.
        if (!m_folderView && m_selectedTab == TabLibrary) touchExplorer(nullptr);
        return;
    }
    // Made, put into the window hidden, then shown: a turn each, so that none holds the window long while the player
    // opens its file. A tap on the library tab meanwhile finishes it at once.
    const auto next = [this] {
        platform::performAfter(this, kLibraryBehindPlayerStep, [this] {
            // Checked again when the timer fires, because a touch on the library tab may have
            // finished the work in the meantime.
            if (m_libraryBehindPending) buildLibraryBehindPlayer();
        });
    };
    if (!m_libraryBuilding) {
        // Declared inside this block so that it covers the factory call; the screen enters the
        // host in the next stage, through placeInHost.
        BaseViewController::PlaceLater later;
        m_libraryBuilding = required(ScreenFactories::shared().library, "library")(this);
        if (!whole) return next();
    }
    if (!m_libraryBuilding->isPlaced()) {
        m_libraryBuilding->placeInHost();
        if (!whole) return next();
    }
    m_libraryBehindPending = false;
    // From here on the screen is the ordinary library, owned through one pointer only, so neither
    // a late timer nor the release branch above can reach it twice.
    m_folderView = std::exchange(m_libraryBuilding, nullptr);
    m_folderView->attach();
    m_folderView->doRefresh();
    m_folderView->doneRootMenu(this);
    // While the player is on top isVisibleTab is false, so the library stays hidden under it. It
    // shows if the user has left the player with the library tab selected.
    showScreen(m_folderView, isVisibleTab(TabLibrary));
    // As if the player had been opened from it: the library lies slid aside under the player.
    if (m_playerIsTop) {
        m_folderView->showRootMenu(this);
        m_playerView->view()->raise();
    }
}

void MainViewController::playerLaunched(const QString& url) {
    // The launch from the web browser. The address is the only list entry and also the current
    // file, and the selected tab is untouched, so closing the player returns to the page it came
    // from.
    PlayerScreen* player = getPlayer();
    player->setIsBrowserPlay(true);
    const QVariantList list{listEntry(url)};
    player->setFolderList_list_currentPath_currentFile_user_password_encoding(nullptr, list, QString(), url, QString(),
                                                                              QString(), 0);
    playerSelectedFromFolderView(m_webView);
}

// Brings the player to the front without menuSelected, so the tab images and the selected tab stay
// as they are. The caller may be null; otherwise it is told to slide aside, after the player has
// been raised.
void MainViewController::playerSelectedFromFolderView(RootMenuHost* caller) {
    m_playerIsTop = true;
    hideScreen(m_webView);
    hideScreen(m_downloadView);
    hideScreen(m_settingView);
    hideScreen(m_wifiView);
    hideScreen(m_folderView);
    PlayerScreen* player = getPlayer();
    showScreen(player, true);
    player->view()->raise();
    player->doneRootMenu(nullptr);
    if (caller) caller->showRootMenu(this);
    m_playerButton->show();
    adjustButtonPosition();
}

void MainViewController::playerSelectedFromFTPView(RootMenuHost* caller) {
    playerSelectedFromFolderView(caller);
}

void MainViewController::closePlayer(QObject*) {
    // The player goes first, so the tab's own touch method runs with m_playerIsTop cleared and the
    // library, finding no player, refreshes its list. With no tab selected, nothing more happens.
    freePlayer();
    callTabAction(m_selectedTab);
}

void MainViewController::removePlayerNow() {
    if (!m_playerView) return;
    PlayerScreen* player = m_playerView;
    // Cleared before the teardown, so code that asks this controller during releaseImmediate
    // already finds no player. Pending timers of the player are cancelled as well, since the
    // object lives on until deleteLater takes effect.
    m_playerView = nullptr;
    player->view()->setEnabled(false);
    platform::cancelPerforms(player);
    player->view()->hide();
    player->releaseImmediate();
    // The player may be the caller (closePlayer): it goes once its own call has returned.
    player->deleteLater();
}

// removePlayerNow together with the column's return to its state without a player. It is safe to
// call with no player, and it selects no tab, which is left to the caller.
void MainViewController::freePlayer() {
    removePlayerNow();
    m_contorlPannel->move(m_contorlPannel->x(), kPanelY);
    m_playerIsTop = false;
    m_playerButton->hide();
    adjustButtonPosition();
}

// ---- downloads ---------------------------------------------------------------------------------------------------

void MainViewController::addDownload(const QVariantMap& element) {
    if (!m_downloadView) {
        const auto& make = required(ScreenFactories::shared().downloadCenter, "Download Center");
        m_downloadView = make(this, QStringLiteral("DownloadController"));
        m_downloadView->setDelegate(this);
        // Made in the background: it shows once its tab is chosen.
        m_downloadView->setHidden(m_selectedTab != TabDownload || m_playerIsTop);
    }
    // A download is added without leaving the current screen. The button is shown before the
    // column is laid out, since a hidden button gets no place.
    m_downloadView->addNewDownloadElement(element);
    m_downloadButton->show();
    adjustButtonPosition();
}

void MainViewController::seeDownload() {
    touchDownload(nullptr);
}

void MainViewController::finishAllDownload() {
    m_downloadButton->hide();
    adjustButtonPosition();
}

void MainViewController::closeDownloadView() {
    finishAllDownload();
    if (m_downloadView) m_downloadView->setHidden(true);
    // A player on top takes precedence over the remembered tab, which stays selected underneath.
    if (m_playerIsTop) {
        touchPlayer(nullptr);
        return;
    }
    const int before = m_downloadView ? m_downloadView->beforeSelectedTab() : TabLibrary;
    // Only the four menu tabs can be returned to. The remembered value is -1 when the downloads
    // were opened from the start screen, and then no tab is touched.
    if (before >= TabLibrary && before <= TabSetting) callTabAction(before);
}

bool MainViewController::isDisplayDownloader() const {
    return !m_playerIsTop && m_selectedTab == TabDownload;
}
bool MainViewController::isDisplayWifi() const {
    return !m_playerIsTop && m_selectedTab == TabWifi;
}

// ---- memory, background, foreground ------------------------------------------------------------------------------

bool MainViewController::isVisibleTab(int tab) const {
    return m_selectedTab == tab && !m_playerIsTop;
}

void MainViewController::releaseScreen(BaseViewController* screen) {
    if (!screen) return;
    // Asking for view() could load a view just to hide it, so a screen that was never loaded is
    // deleted directly. The pointer passed in is dead afterwards, and callers clear their member.
    if (screen->isViewLoaded()) screen->view()->hide();
    delete screen;
}

void MainViewController::didReceiveMemoryWarning() {
    // A player hidden behind a tab is given up, while one on top is kept. The selected tab does
    // not change, so the visible screen survives the release that follows.
    if (m_playerView && !m_playerIsTop) freePlayer();
    releaseMenuViews();
}

void MainViewController::releaseMenuViews() {
    if (m_folderView && !isVisibleTab(TabLibrary)) {
        releaseScreen(m_folderView);
        m_folderView = nullptr;
    }
    // The network hub also stays while keepAlive is set, because deleting it would end what still
    // runs there. The notification goes out before the deletion, while the hub's sub-views can
    // still react to it.
    if (m_wifiView && !isVisibleTab(TabWifi) && !stores::keepAlive()) {
        platform::NotificationCenter::defaultCenter().post("NotiFtpSubViewsRelease");
        releaseScreen(m_wifiView);
        m_wifiView = nullptr;
    }
    if (m_settingView && !isVisibleTab(TabSetting)) {
        releaseScreen(m_settingView);
        m_settingView = nullptr;
    }
    if (m_webView && !isVisibleTab(TabWeb)) {
        releaseScreen(m_webView);
        m_webView = nullptr;
    }
}

void MainViewController::setBackgroundTickForTesting(double seconds) {
    g_backgroundTick = seconds;
}
int MainViewController::backgroundWorkersRunning() {
    return g_workers;
}

void MainViewController::startBackgroundWorker() {
    auto& life = platform::AppLifecycle::shared();
    // The task id is shared by the expiry handler and the worker. Whichever comes first takes it
    // with exchange(0) and ends the task; the other gets 0, so the same id is not ended twice by
    // the worker.
    auto task = std::make_shared<std::atomic<int>>(0);
    *task = life.beginBackgroundTask([task] { platform::AppLifecycle::shared().endBackgroundTask(task->exchange(0)); });
    m_bgTask = *task;
    // The worker holds this number and not the controller, so it can outlive the controller and
    // still notice that it is gone.
    const int generation = g_workerGeneration;
    // Counted before the pool starts the job, so a worker that is still queued is included in
    // backgroundWorkersRunning().
    ++g_workers;
    QThreadPool::globalInstance()->start([task, generation] {
        // Keeps the task while a server, a download or network playback runs in the background, at most 590 s.
        for (int round = 0; round < kBackgroundRounds; ++round) {
            // Tested before the first sleep, so with nothing to keep alive the task ends at once.
            // The conditions are read afresh each round, so a return to the foreground ends the
            // worker within about one tick.
            const bool busy = (stores::keepAlive() || stores::netPlaybackInBackground()) && stores::inBackground() &&
                              generation == g_workerGeneration;
            if (!busy) break;
            QThread::usleep(static_cast<unsigned long>(g_backgroundTick.load() * 1e6));
        }
        if (const int id = task->exchange(0)) platform::AppLifecycle::shared().endBackgroundTask(id);
        --g_workers;
    });
}

void MainViewController::didEnterBackground() {
    // The settings are saved first, since the system may end a process in the background without
    // further notice.
    stores::writeSettingValue();
    // Must precede the worker's start: a worker that still read 0 would leave in its first round
    // and give up the background task.
    stores::setInBackground(1);
    startBackgroundWorker();
    if (!m_isLocking && m_selectedTab == TabLibrary) {
        // The pad (if any) is up before the user comes back. Only a pad that is actually shown holds off the next.
        const auto& checkLockStatic = ScreenFactories::shared().checkLockStatic;
        // Without a library screen the static check answers for it, and where that is not set
        // nothing is locked. m_isLocking then stays set until passwordInput accepts a code, so
        // going to the background again does not put a second pad over the first.
        const bool locked = m_folderView ? m_folderView->checkLock() : checkLockStatic && checkLockStatic();
        m_isLocking = locked;
    }
}

void MainViewController::willEnterForeground() {
    // Clearing this also tells the background worker to stop; the downloads are restarted
    // afterwards.
    stores::setInBackground(0);
    if (m_downloadView) m_downloadView->restart();
}

bool MainViewController::passwordInput(PasswordInput* pad, const int* password) {
    if (!pad || !password) return false;
    // Only the unlock pads this controller presents are answered here.
    if (pad->type() != 3) return false;
    // `password` must point to at least four digits; 1, 2, 3 and 4 give the text "1234".
    const QString code = QStringLiteral("%1%2%3%4").arg(password[0]).arg(password[1]).arg(password[2]).arg(password[3]);
    for (const QVariant& v : stores::getPasswordList()) {
        const QVariantMap entry = v.toMap();
        if (entry.value(QStringLiteral("path")).toString() != pad->path()) continue;
        // The first entry for the pad's path decides. A wrong code is reported to the pad, whereas
        // a path with no entry left just returns false.
        if (!stores::lockCodeMatches(entry.value(QStringLiteral("password")).toString(), code)) {
            pad->wrongPassword();
            return false;
        }
        m_isLocking = false;
        return true;
    }
    return false;
}

// ---- other -------------------------------------------------------------------------------------------------------

void MainViewController::presentModalViewController(platform::ViewController* controller, bool animated) {
    if (!controller) return;
    // On a phone-sized screen the modal covers everything; on a pad the style the controller
    // already has is kept.
    if (!isPadScreen()) controller->setModalPresentationStyle(platform::ModalPresentationStyle::FullScreen);
    presentViewController(controller, animated);
}

void MainViewController::enterDropbox() {
    // A sign-in that ends after the hub was released has nobody to tell and is dropped here; no
    // hub is created for it.
    if (m_wifiView) m_wifiView->afterLinkedDropbox();
}

void MainViewController::authDropbox() {
    if (m_wifiView) m_wifiView->relinkDropbox();
}

int MainViewController::supportedInterfaceOrientations() const {
    // A player counts as soon as it exists, even when hidden behind a tab, so the rotation lock
    // holds there too.
    return rootOrientationMask(stores::useLandscape(), stores::rotationLock(), !m_playerView.isNull(),
                               currentScreenWidth() > currentScreenHeight());
}

bool MainViewController::shouldAutorotateToInterfaceOrientation(int orientation) const {
    return rootShouldAutorotate(orientation, stores::useLandscape(), stores::rotationLock(), !m_playerView.isNull(),
                                currentScreenWidth() > currentScreenHeight());
}

void MainViewController::ForceRotate() {
    platform::Window* window = platform::Window::main();
    if (!window) return;
    // Kept in a local variable because the window is left without a root in the next step.
    // Changing the root makes the orientation rules be asked again, and the RotateController in
    // between answers them without the player's lock.
    platform::ViewController* root = window->rootViewController();
    window->setRootViewController(nullptr);
    window->setRootViewController(root);
    platform::StatusBar::setHidden(false);
    auto* rotate = new RotateController;
    window->setRootViewController(rotate);
    window->setRootViewController(root);
    // Deleted in a later turn, so nothing still working with the former root in this one is left
    // with a dead pointer.
    rotate->deleteLater();
}

void MainViewController::becomeLandscape() {
    ForceRotate();
    const bool padOnNewSystem = platform::Device::current().isPad() && systemVersion() >= 9.0f;
    // A pad on system 9 or later is not resized, and neither is a window without the landscape
    // setting. Both still went through ForceRotate above.
    if (padOnNewSystem || !stores::useLandscape()) return;
    if (platform::Window* window = platform::Window::main()) {
        if (systemVersion() >= 8.0f) {
            const QSize s = window->size();
            // A window of 600 by 800 becomes 800 by 600; one that is already wide keeps its size.
            window->resize(std::max(s.width(), s.height()), std::min(s.width(), s.height()));
        }
    }
    platform::StatusBar::setHidden(false);
    if (systemVersion() >= 7.0f) platform::StatusBar::setStyle(platform::StatusBarStyle::LightContent);
}

void MainViewController::willRotateToInterfaceOrientation(int orientation, double duration) {
    // The turn is passed on to the splash and to the screens that exist, so each can prepare
    // itself; screens not yet made are skipped, not created.
    if (m_splashView) m_splashView->willRotateToInterfaceOrientation(orientation, duration);
    for (BaseViewController* s :
         {static_cast<BaseViewController*>(m_playerView.data()), static_cast<BaseViewController*>(m_folderView.data()),
          m_settingView.data(), m_webView.data(), static_cast<BaseViewController*>(m_wifiView.data())})
        if (s) s->willRotateToInterfaceOrientation(orientation, duration);
}

void MainViewController::didRotateFromInterfaceOrientation(int fromOrientation) {
    if (m_splashView) m_splashView->didRotateFromInterfaceOrientation(fromOrientation);
    for (BaseViewController* s :
         {static_cast<BaseViewController*>(m_playerView.data()), static_cast<BaseViewController*>(m_folderView.data()),
          m_settingView.data(), m_webView.data(), static_cast<BaseViewController*>(m_wifiView.data())})
        if (s) s->didRotateFromInterfaceOrientation(fromOrientation);
    // The screens have been told by now; the root then fits the host, the column and the panel to
    // the new size and restacks the buttons.
    layoutRootView();
    adjustButtonPosition();
    // While a player exists the status bar is left as it is, since showing it here would override
    // what the player has set.
    if (!m_playerView) {
        platform::StatusBar::setHidden(false);
        if (systemVersion() >= 7.0f) platform::StatusBar::setStyle(platform::StatusBarStyle::LightContent);
    }
}

} // namespace shell

#pragma once
// The window's root controller: the column of tab buttons on the left, the tab screens (each made on the first
// touch of its button), the welcome screen over everything at launch, the player brought to the top whenever
// something is to be played, the Download Center fed from notifications, and the application's background,
// foreground, memory-pressure and orientation rules.
#include "platform/ui/ViewController.h"
#include "shell/BaseViewController.h"
#include "shell/PasswordInput.h"
#include "shell/SplashViewController.h"
#include "shell/TabScreens.h"

#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <atomic>
#include <optional>

namespace shell {

// The orientation masks of the root controller (0: offer none, keep the current orientation).
int rootOrientationMask(bool useLandscape, bool rotationLock, bool playerExists, bool widerThanHigh);
// The older per-orientation question.
bool rootShouldAutorotate(int orientation, bool useLandscape, bool rotationLock, bool playerExists, bool widerThanHigh);

// The temporary root put in while the orientation rule is forced; it answers the rule with no player.
class RotateController : public platform::ViewController {
    Q_OBJECT
public:
    RotateController();
    int supportedInterfaceOrientations() const override;
};

class MainViewController : public platform::ViewController,
                           public RootMenuHost,
                           public TabActions,
                           public PasswordInputDelegate,
                           public DownloadControllerDelegate {
    Q_OBJECT
public:
    enum Tab { TabLibrary = 0, TabWifi = 1, TabWeb = 2, TabSetting = 3, TabPlayer = 4, TabDownload = 5 };

    // Loads the nib "MainViewController" ("MainViewController_iPad" on a tablet, when there is one).
    MainViewController();
    ~MainViewController() override;
    // The live root controller, or none.
    static MainViewController* mainController();

    // --- screens and tabs --------------------------------------------------------------------------------------
    void touchExplorer(QObject* sender) override;
    void touchWIFI(QObject* sender) override;
    void touchWeb(QObject* sender) override;
    void touchSetting(QObject* sender) override;
    void touchPlayer(QObject* sender);
    void touchDownload(QObject* sender);
    void touchHome(QObject* sender);
    void menuSelected(BaseViewController* screen);
    void showRootMenu(QObject* sender) override;
    void updateButton(int tab, bool selected);
    void adjustButtonPosition();

    // --- player ------------------------------------------------------------------------------------------------
    PlayerScreen* getPlayer();
    // Plays a file or URL handed over from outside; a local file in a locked folder opens paused behind the pad.
    void playerLaunched(const QString& media, const std::optional<QString>& sub1, const std::optional<QString>& sub2);
    // Plays what the web browser found.
    void playerLaunched(const QString& url);
    void playerSelectedFromFolderView(RootMenuHost* caller);
    void playerSelectedFromFTPView(RootMenuHost* caller);
    void closePlayer(QObject* sender);
    void freePlayer();

    // --- downloads ---------------------------------------------------------------------------------------------
    void addDownload(const QVariantMap& element);
    void seeDownload();
    void finishAllDownload() override;
    void closeDownloadView() override;
    // Either may be asked from any thread.
    bool isDisplayDownloader() const;
    bool isDisplayWifi() const;

    // --- life cycle --------------------------------------------------------------------------------------------
    void didEnterBackground();
    void willEnterForeground();
    void didReceiveMemoryWarning() override;
    void releaseMenuViews();
    bool passwordInput(PasswordInput* pad, const int* password) override;
    bool isLocking() const { return m_isLocking; }
    void setIsLocking(bool on) { m_isLocking = on; }

    // --- other -------------------------------------------------------------------------------------------------
    // Full screen, as every modal page of the application is shown.
    void presentModalViewController(platform::ViewController* controller, bool animated);
    void enterDropbox();
    void authDropbox();
    bool isGoogleDriveAuthorized() const { return false; }
    bool prefersHomeIndicatorAutoHidden() const { return m_playerIsTop; }
    // Applies the orientation rule (ForceRotate, then the landscape window when the rule asks for it).
    void becomeLandscape();
    static void ForceRotate();
    int supportedInterfaceOrientations() const override;
    bool shouldAutorotateToInterfaceOrientation(int orientation) const override;
    void willRotateToInterfaceOrientation(int orientation, double duration) override;
    void didRotateFromInterfaceOrientation(int fromOrientation) override;
    void viewWillAppear(bool animated) override;
    void viewDidLayoutSubviews() override;

    // --- state (tests and the screens read it) -----------------------------------------------------------------
    int selectedTab() const { return m_selectedTab; }
    bool playerIsTop() const { return m_playerIsTop; }
    QWidget* leftMenuView() const { return m_leftMenuView; }
    QScrollArea* contorlPannel() const { return m_contorlPannel; }
    QPushButton* tabButton(int tab) const { return (tab >= 0 && tab < 6) ? m_tabButton[tab] : nullptr; }
    QPushButton* homeButton() const { return m_homeButton; }
    // The host of the tab screens: the root view's subview tagged 200.
    QWidget* screenHost() const { return m_screenHost; }
    QString buttonImageName(int tab) const { return (tab >= 0 && tab < 6) ? m_buttonImageName[tab] : QString(); }
    SplashViewController* splashView() const { return m_splashView; }
    LibraryScreen* folderView() const { return m_folderView; }
    NetworkHubScreen* wifiView() const { return m_wifiView; }
    BaseViewController* webView() const { return m_webView; }
    BaseViewController* settingView() const { return m_settingView; }
    PlayerScreen* playerView() const { return m_playerView; }
    DownloadCenterScreen* downloadView() const { return m_downloadView; }
    QObject* topController() const { return m_topController; }
    // The background worker sleeps this long per round (1 s; tests shorten it).
    static void setBackgroundTickForTesting(double seconds);
    // Background tasks still held by the worker.
    static int backgroundWorkersRunning();

protected:
    void viewDidLoad() override;

private:
    void initClass();
    void layoutRootView();
    void hideScreen(BaseViewController* screen);
    void showScreen(BaseViewController* screen, bool shown);
    void releaseScreen(BaseViewController* screen);
    void removePlayerNow();
    // The library screen of a window that was handed a file before it had one, made behind the player: a step per
    // call, or all that is left with `whole`.
    void buildLibraryBehindPlayer(bool whole = false);
    void callTabAction(int tab);
    bool isVisibleTab(int tab) const;
    // The lock entry guarding `folder` or any folder above it, as the entry's "path"; empty when none.
    QString lockedAncestor(const QString& folder) const;
    void startBackgroundWorker();

    QWidget* m_leftMenuView = nullptr;
    QScrollArea* m_contorlPannel = nullptr;
    QWidget* m_panelContent = nullptr;
    QWidget* m_screenHost = nullptr;
    QWidget* m_areaView = nullptr;
    QPushButton* m_homeButton = nullptr;
    QPushButton* m_tabButton[6] = {};
    QPushButton* m_folderButton = nullptr;
    QPushButton* m_wifiButton = nullptr;
    QPushButton* m_webButton = nullptr;
    QPushButton* m_settingButton = nullptr;
    QPushButton* m_playerButton = nullptr;
    QPushButton* m_downloadButton = nullptr;
    QString m_buttonImageName[6];
    QSize m_lastRootSize;
    QSize m_lastHostSize;

    QPointer<SplashViewController> m_splashView;
    QPointer<LibraryScreen> m_folderView;
    QPointer<LibraryScreen> m_libraryBuilding; // made behind the player, not yet shown
    QPointer<NetworkHubScreen> m_wifiView;
    QPointer<BaseViewController> m_webView;
    QPointer<BaseViewController> m_settingView;
    QPointer<PlayerScreen> m_playerView;
    QPointer<DownloadCenterScreen> m_downloadView;
    QPointer<QObject> m_topController;

    std::atomic<int> m_selectedTab{0};
    std::atomic<bool> m_playerIsTop{false};
    bool m_libraryBehindPending = false; // buildLibraryBehindPlayer is due
    int m_bgTask = 0;
    bool m_isLocking = false;
};

} // namespace shell

#pragma once
// The full-screen player screen. Exactly one lives at a time (mainView()); the root controller makes it on demand
// and frees it when playback closes. A caller hands it a play list; each entry opens in a new playback object
// (KSMainPlayer) with the entry's stored state (resume position, streams, delays, boost, colour). The screen carries
// the two control bars, the transport bar, the gestures, the right-hand panels, the remote control (MPRIS and
// keyboard) and the TV-out window.
#include "engine/KSMainPlayer.h"
#include "player/PlayCtrlView.h"
#include "player/PlayerHost.h"
#include "player/RemoteControl.h"
#include "player/ShadeView.h"

#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>

class TopViewController;
class BottomViewController;
class PlayCtrlView;
class GestureView;
class QLabel;
class QPushButton;
namespace shell {
class MainViewController;
}

class KestrelMainView : public PlayerHost, public KSMainPlayerParent, public RemoteControlTarget {
    Q_OBJECT
public:
    explicit KestrelMainView(platform::ViewController* parent);
    ~KestrelMainView() override;
    // The live screen, or none.
    static KestrelMainView* mainView();

    // The screen's root view (the overlap view).
    QWidget* view() override { return platform::ViewController::view(); }

    // ---- opening and the play list ----
    void setIsBrowserPlay(bool on) override { m_isBrowserPlay = on; }
    bool isBrowserPlay() const override { return m_isBrowserPlay; }
    void setBrowerItem(const QVariant& item) override { m_browerItem = item; }
    QVariant browerItem() const { return m_browerItem; }
    void setFolderList(const QVariantList& list, const QString& currentPath, const QString& currentFile) override;
    void setFolderList_list_currentPath_currentFile_user_password_encoding(
        NetDriveHandler* drive, const QVariantList& list, const QString& currentPath, const QString& currentFile,
        const QString& user, const QString& password, int encoding) override;
    void setPauseAfterLoading() override { m_pausedAfterLoading = 1; }
    void playFile(int index) override;
    void playFile();
    void next();
    void prev();
    void decodeModeChange() override;
    QString getFileName(int index) const;
    QString getCurrentPathName() const override;
    FileInfo* CreateFileInfoWithLock() override;
    QVariantList folderList() const override { return m_folderList; }
    MusicViewController* musicView() const override { return m_musicView; }
    KSMainPlayer* player() const override { return m_player; }
    TopViewController* topView() const { return m_topView; }
    BottomViewController* bottomView() const { return m_bottomView; }
    GestureView* gesture() const { return m_gesture; }
    int playIndex() const { return m_playIndex; }
    int isOpening() const { return m_isOpening; }
    int isNet() const { return m_isNet; }
    int musicMode() const { return m_musicMode; }
    int musicRepeat() const { return m_musicRepeat; }
    int scalingMode() const { return m_scalingMode; }
    int isReachEnd() const { return m_isReachEnd; }
    QString currentPath() const { return m_currentPath; }
    QWidget* tvOutWindow() const { return m_tvOutWindow; }
    QWidget* rightView() const { return m_rightView; }
    QWidget* rightMenuView() const { return m_rightMenuView; }
    QWidget* rightMusicView() const { return m_rightMusicView; }
    QLabel* speedLabel1() const { return m_speedLabel1; }
    QLabel* speedLabel2() const { return m_speedLabel2; }
    QPushButton* pipButton() const { return m_pipButton; }

    // ---- callbacks of the playback object ----
    void afterLoading(bool ok) override;
    void loadStatusChanged(int status) override;
    void reachEnd() override;
    void networkReadError() override;
    void playbackError() override;
    void subtitleTooLarge(const QString& name) override;
    void updateSpeedLabel() override;
    void playCtrl() override { playCtrl(std::nullopt); }
    int topBarSize() override;
    int bottomBarSize() override;

    // ---- control ----
    void playCtrl(std::optional<bool> play);
    void sliderBegin();
    void sliderSeek();
    void sliderEnd();
    void moveSliderTime(double seconds);
    void movePlayTime(double seconds);
    void seekWithUpdate(double seconds);
    void forward() { movePlayTime(10); }
    void rewind() { movePlayTime(-10); }
    void setPlaySpeed(double speed);
    void movePlaySpeed(double step);
    void speedUp() { movePlaySpeed(0.1); }
    void speedDown() { movePlaySpeed(-0.1); }
    void toggleMute();
    void volumeAdjust(double step);
    void updateTimeline();
    void showPosition();
    void looptime();
    void createTimer();
    bool startLoopTimer();
    bool stopLoopTimer();
    bool timerRunning() const { return m_timer != nullptr; }
    // Whether the open video is too big to keep playing while the root menu is open: on a low-memory device, a
    // video wider than 1280 pixels, or exactly 1280 wide through the system-player view.
    bool playerNeedStopWhenChangingMenu() const;
    static bool playerNeedStopWhenChangingMenu(int32_t lowMemorySystem, int32_t videoWidth, bool systemPlayerView);
    void setMusicMode(int mode);
    void setLoop(int v) { m_musicRepeat = v; }
    void setShuffle(int v);
    void touchMusicLoopMode();
    void touchShuffle();
    void currentPlayingItemChanged(const QString& name);
    void setPlayCtrlUI(PlayCtrlView* bar) { m_playCtrlUI = bar; }
    PlayCtrlView* playCtrlUI() const { return m_playCtrlUI; }
    void setSpeedLabel(const QString& text) override;
    // The tablet music transport bar's speed label (none to unregister).
    void setSpeedLabelView(QLabel* label) { m_speedLabel3 = label; }

    // ---- remote control (RemoteControlTarget) ----
    void remoteControlReceivedWithEvent(int subtype) override;
    bool remoteIsPlaying() const override;
    double remotePosition() const override;
    double remoteDuration() const override;
    QString remoteTitle() const override;
    void remoteSetPosition(double seconds) override;
    bool canBecomeFirstResponder() const override { return true; }

    // ---- application events, root menu, close ----
    void didEnterBackground();
    void willEnterForeground();
    void willTerminate();
    void showRootMenu(QObject* sender) override;
    void doneRootMenu(QObject* sender) override;
    void touchClose();
    void freeResource();
    void releaseImmediate() override;

    // ---- bars, scaling, TV-out, picture in picture, popups ----
    void showMenu(std::optional<bool> show = std::nullopt);
    void scaleChange();
    void touchTVOut();
    void createSecondaryDisplay();
    void touchPIP();
    void startPIP();
    void stopPIP();
    void hideVolume() {}
    void removeVolume() {}
    void playeSettingChanged(const QString& menu);
    void colorMenu();
    void subtitleMenu();
    void infoMenu();
    void speedMenu();
    void popupViewEnd(QObject* popup) override {}
    void colorControlChanged(int on) override;
    void redrawRenderView() override;
    void layoutSubviews();

    // How a network screen's browsing handle answers the playback object's questions (DLNA, cloud drive names);
    // set by the network hub. Asked once per network play list, while the handle is surely there; the answer lives
    // as long as the play list and every playback object opened from it. Without it a handle counts as a plain
    // source.
    static inline std::function<std::shared_ptr<KSNetDrive>(NetDriveHandler*)> netDriveAdapter;

    // Picture in picture is not available on this platform.
    static bool isPictureInPictureSupported() { return false; }

signals:
    // The seek bar was moved by a jump or a hold step (tests follow the transport).
    void sliderMoved(double seconds);
    // An open finished (ok or not).
    void loaded(bool ok);

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override;
    void willRotateToInterfaceOrientation(int orientation, double duration) override;

private:
    void beforeLoading();
    void runURL();
    void buildList(const QVariantList& list, const QString& currentPath, const QString& currentFile);
    void showAlert(const QString& title, const QString& key);
    void keepChosenEntry(const QVariantList& list, const QString& currentFile);
    void placePlayerView();
    void placeRightPanel();
    void updateBarSizes();
    QWidget* transportBarView() const;
    QWidget* otherBarView() const;
    void queuePlayStatus(int playing);
    void releaseTVOut();
    shell::MainViewController* root() const;
    // An alert with the text of a strings-table key, titled with the entry's name.
    void showPlaybackError(const QString& key);
    // Playing stopped on an error: paused where it stopped, the screen says so (`what` for the console).
    void playingFailed(const char* what, const QString& key);

    QPointer<KSMainPlayer> m_player;
    TopViewController* m_topView = nullptr;
    BottomViewController* m_bottomView = nullptr;
    int m_musicMode = 0;
    MusicViewController* m_musicView = nullptr;
    QWidget* m_overlapView = nullptr;
    GestureView* m_gesture = nullptr;
    QTimer* m_timer = nullptr;
    int m_playIndex = -1;
    QPointer<PlayCtrlView> m_playCtrlUI;
    int m_pausedAfterLoading = 0;
    QVariantList m_folderList;
    int m_isOpening = 0;
    int m_loadStatus = -1;
    QString m_currentPath;
    bool m_isBrowserPlay = false;
    QVariant m_browerItem;
    int m_isNet = 0;
    bool m_hasNetDrive = false;             // the play list came with a browsing handle
    std::shared_ptr<KSNetDrive> m_netDrive; // how that handle answers the playback object
    QString m_username, m_password;
    bool m_hasUser = false, m_hasPassword = false;
    int m_ftpEncoding = 0;
    int m_isReachEnd = 0;
    int m_scalingMode = 0;
    QWidget* m_tvOutWindow = nullptr;
    int m_musicRepeat = 1;
    int m_musicShuffle = 0;
    int m_updateAtSeekEnd = 0;
    QWidget* m_rightView = nullptr;
    ShadeView* m_rightMenuView = nullptr;
    ShadeView* m_rightMusicView = nullptr;
    QPushButton* m_musicLoopButton = nullptr;
    QPushButton* m_musicShuffleButton = nullptr;
    QPushButton* m_pipButton = nullptr;
    QLabel* m_speedLabel1 = nullptr;
    QLabel* m_speedLabel2 = nullptr;
    QPointer<QLabel> m_speedLabel3;
    QString m_openedPath;
    // Failed opens in a row since the last success (a list in which nothing opens ends instead of cycling).
    int m_failedInRow = 0;
    bool m_freed = false;
    // Targets of delayed calls that are cancelled on their own.
    char m_seekTag = 0, m_menuTag = 0, m_openTag = 0, m_misc = 0;
};

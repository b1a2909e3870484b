#pragma once
// The player screen's two control bars. On a phone the top bar carries the seek bar with its time labels and the
// root-menu button, the bottom bar the title, the transport bar and a row of buttons (volume, boost, lock, TV-out,
// scaling, music list). On a tablet the roles swap places: the top bar (title and move buttons) sits at the top,
// the "TopViewController" at the bottom with the seek bar, the transport bar, volume, boost and lock.
#include "platform/ui/ViewController.h"

#include <QPointer>
#include <QPushButton>

class KestrelMainView;
class PlayCtrlView;
class QLabel;
class QSlider;

// The volume pop-up: our own gain, the system volume.
class VolumeControl : public QWidget {
    Q_OBJECT
public:
    explicit VolumeControl(QWidget* parent);
    QSlider* slider() const { return m_slider; }
    // Shows the current system volume.
    void refresh();

private:
    QSlider* m_slider;
};

class TopViewController : public platform::ViewController {
    Q_OBJECT
public:
    TopViewController(KestrelMainView* parent, QWidget* attach, int musicMode);
    ~TopViewController() override;

    void setMusicMode(int musicMode);
    void setHidden();
    void touchVolume();
    void updateLock();
    void touchLock();
    void updateVolumeBoost();
    void touchVolumeBoost();
    void touchClose();
    void touchRootMenu();
    void touchScaling();

    void layoutChanged();
    void willRotate(int orientation, double duration);
    void drawImage();
    void putPosition(double p);
    double getDisplayCurrentTime() const { return m_position * m_duration; }
    void updateTimeLabel();
    void speedChanged(double s);
    void setEnable(bool on);
    bool enabled() const { return m_enabled; }
    void trackingEnd() { m_tracking = 0; }

    double position() const { return m_position; }
    void setPosition(double p) { m_position = p; }
    double duration() const { return m_duration; }
    void setDuration(double d) { m_duration = d; }
    int tracking() const { return m_tracking; }
    int multilineBar() const { return m_multilineBar; }
    KestrelMainView* parentScreen() const { return m_parent; }
    PlayCtrlView* controlPannel() const { return m_controlPannel; }
    VolumeControl* volumeControl() const { return m_volumeControl; }
    // Seek-bar parts (tests and the screen's layout).
    QWidget* sliderPannel() const { return m_sliderPannel; }
    QWidget* backImage() const { return m_backImage; }
    QWidget* thumbImage() const { return m_thumbImage; }
    QLabel* currentTimeLabel() const { return m_currentTimeLabel; }
    QLabel* durationTimeLabel() const { return m_durationTimeLabel; }
    QLabel* scaledTimeLabel() const { return m_scaledTimeLabel; }
    QLabel* scaledDurationTimeLabel() const { return m_scaledDurationTimeLabel; }
    QPushButton* lockButton() const { return m_lockButton; }
    QPushButton* volumeBoostButton() const { return m_volumeBoostButton; }

    // Touch tracking of the seek bar (mouse events of the bar's view), in the bar's coordinates.
    void touchesBegan(QPointF pos);
    void touchesMoved(QPointF pos);
    void touchesEnded(QPointF pos);

protected:
    void loadView() override;
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void addVolumeControl();
    void placeTimeLabels();

    KestrelMainView* m_parent;
    QPointer<QWidget> m_attach;
    int m_musicMode = 0;
    int m_multilineBar = 0;
    bool m_enabled = true;
    int m_tracking = 0;
    double m_position = 0;
    double m_positionOffset = 0;
    double m_lastX = 0;
    double m_speed = 1.0;
    double m_duration = 0;
    int m_thumbWidth = 23;
    PlayCtrlView* m_controlPannel = nullptr;
    VolumeControl* m_volumeControl = nullptr;
    QWidget* m_sliderPannel = nullptr;
    QWidget* m_singlineSection = nullptr;
    QWidget* m_lockSection = nullptr;
    QWidget* m_backImage = nullptr;
    QWidget* m_fillImage = nullptr;
    QWidget* m_thumbImage = nullptr;
    QLabel* m_currentTimeLabel = nullptr;
    QLabel* m_durationTimeLabel = nullptr;
    QLabel* m_scaledTimeLabel = nullptr;
    QLabel* m_scaledDurationTimeLabel = nullptr;
    QPushButton* m_menuButton = nullptr;
    QPushButton* m_closeButton = nullptr;
    QPushButton* m_lockButton = nullptr;
    QPushButton* m_volumeButton = nullptr;
    QPushButton* m_volumeBoostButton = nullptr;
};

class BottomViewController : public platform::ViewController {
    Q_OBJECT
public:
    // The phone's title strip above the bar's rows.
    static constexpr int kTitleHeight = 18;

    BottomViewController(KestrelMainView* parent, QWidget* attach, int musicMode);
    ~BottomViewController() override;

    void setMusicMode(int musicMode);
    void setHidden();
    void touchVolume();
    void updateLock();
    void touchLock();
    void updateVolumeBoost();
    void touchVolumeBoost();
    void touchClose();
    void touchRootMenu();
    void touchScaling();
    void touchTVOut();
    void touchMusicList();
    void connectedTV();
    void disconnectedTV();

    void layoutSubviews();
    void landscapeLayout();
    void portraitLayout();

    QLabel* titleLabel() const { return m_titleLabel; }
    PlayCtrlView* controlPannel() const { return m_controlPannel; }
    VolumeControl* volumeControl() const { return m_volumeControl; }
    QWidget* additionalPannel() const { return m_additionalPannel; }
    QPushButton* tvoutButton() const { return m_tvoutButton; }
    QPushButton* resizeButton() const { return m_resizeButton; }
    QPushButton* lockButton() const { return m_lockButton; }
    QPushButton* volumeBoostButton() const { return m_volumeBoostButton; }
    QPushButton* musicListButton() const { return m_musicListButton; }

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewDidLayoutSubviews() override { layoutSubviews(); }

private:
    void addVolumeControl();
    // The list button's state (1: the track list shows) and its picture.
    void setMusicListTag(int tag);

    KestrelMainView* m_parent;
    QPointer<QWidget> m_attach;
    int m_musicMode = 0;
    PlayCtrlView* m_controlPannel = nullptr;
    VolumeControl* m_volumeControl = nullptr;
    QLabel* m_titleLabel = nullptr;
    QWidget* m_onlyMoveButtons = nullptr;
    QWidget* m_additionalPannel = nullptr;
    QPushButton* m_closeButton = nullptr;
    QPushButton* m_menuButton = nullptr;
    QPushButton* m_volumeButton = nullptr;
    QPushButton* m_lockButton = nullptr;
    QPushButton* m_musicListButton = nullptr;
    QPushButton* m_tvoutButton = nullptr;
    QPushButton* m_resizeButton = nullptr;
    QPushButton* m_volumeBoostButton = nullptr;
    QList<QMetaObject::Connection> m_screenConnections;
};

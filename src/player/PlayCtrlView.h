#pragma once
// The transport bar inside each control bar: previous, rewind, play/pause, forward and next (on a tablet in music
// mode: repeat, shuffle and speed in place of rewind and forward). Every button acts as the finger goes down.
// Holding rewind or forward moves the seek bar in 10-second steps that come faster (after 0.7, 0.35, about 0.18 s,
// then every 0.1 s) on a thread of its own; the seek completes when the finger lifts.
#include <QPushButton>
#include <QWidget>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class KestrelMainView;
class QLabel;

class PlayCtrlView : public QWidget {
    Q_OBJECT
public:
    explicit PlayCtrlView(QWidget* parent = nullptr);
    ~PlayCtrlView() override;

    // Registers the bar with the screen (the screen sends play-state updates to the bar registered last).
    void setRootController(KestrelMainView* parent);
    void playStatusChanged(int playing);
    static QString getPlayButtonName(int playing);
    int isPlay() const { return m_isPlay; }

    // Button actions.
    void play();
    void prev();
    void next();
    void rewind();
    void rewind_up();
    void forward();
    void forward_up();
    void repeat();
    void shuffle();
    void speedPopup();

    void setMusicMode(int musicMode);
    // Ends a running hold (the bar is going away).
    void releaseWithThread();
    // True while a hold thread runs.
    // Called on the hold thread with each wait before the next step (seconds), so tests can see the waits
    // without timing them.
    static std::function<void(double)>& holdWaitHook();
    bool holding() const;

    QPushButton* button(int slot) const { return (slot >= 0 && slot < 6) ? m_button[slot] : nullptr; }
    QPushButton* playButton() const { return m_playButton; }
    QLabel* speedLabel() const { return m_speedLabel; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Hold {
        std::atomic<int> threadEnd{0};
        std::atomic<int> direction{1};
        std::atomic<bool> running{false};
    };
    void makeButtons();
    void makeButtoniPadMusic();
    void layoutSubviews();
    QPushButton* createButton(void (PlayCtrlView::*action)(), const QString& name, const QRect& frame);
    void removeButtons();
    void startHold(int direction);
    static void seekThread(std::shared_ptr<Hold> hold);

    KestrelMainView* m_parent = nullptr;
    int m_isPlay = 0;
    int m_initialized = 0;
    int m_musicMode = 0;
    QPushButton* m_button[6] = {};
    QPushButton* m_playButton = nullptr;
    QPushButton* m_musicLoopButton = nullptr;
    QPushButton* m_musicShuffleButton = nullptr;
    QWidget* m_sectionLine = nullptr;
    QLabel* m_speedLabel = nullptr;
    std::shared_ptr<Hold> m_hold = std::make_shared<Hold>();
    std::thread m_buttonThread;
};

// Sets a button's picture by bundle name (with the device suffix already added); without the picture the button
// shows a drawn stand-in glyph. The name is kept as the button's "imageName" property.
void setPlayerButtonImage(QAbstractButton* button, const QString& name);
// "_ipad" or "_iphone" by device.
QString deviceImageSuffix();

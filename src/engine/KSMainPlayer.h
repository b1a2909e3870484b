#pragma once
// The playback object: one per opened file. It lies behind the player screen's controls and holds the picture
// (the software surface RenderView, or a system-player view), owns the decoder context, the audio renderer and
// the display link that runs the frame loop, loads the external subtitles and feeds the two caption views.
//
// Opening runs on a thread of its own and ends in the parent's afterLoading(true/false). The frame loop shows each
// decoded picture when the master clock passes it and steers the clock towards the audio. Seeks and scrubs run on a
// seek thread, one core seek at a time, always ending on the newest target.
#include "engine/KSPlayerServices.h"

#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct ks_decoder_ctx;
struct ks_preopen;
struct ar_renderer;
struct ks_picture;
class RenderView;
class QLabel;
namespace platform {
class DisplayLink;
}

// The player screen's side of the playback object (not retained by it).
class KSMainPlayerParent {
public:
    virtual ~KSMainPlayerParent() = default;
    virtual QWidget* view() = 0;
    virtual void afterLoading(bool ok) {}
    virtual void loadStatusChanged(int status) {}
    virtual void reachEnd() {}
    // Reading the source failed before its end (a server that went away): the file stays open, paused.
    virtual void networkReadError() {}
    // Playing a local file failed before its end (the system player's decoding stopped on an error): the file stays
    // open, paused.
    virtual void playbackError() {}
    // The subtitle file (its name) was not read: it is too large to be one. The file plays without it.
    virtual void subtitleTooLarge(const QString& name) {}
    virtual void updateSpeedLabel() {}
    // Toggles the screen between playing and paused (the route-change listener asks for paused).
    virtual void playCtrl() {}
    virtual void setPauseAfterLoading() {}
    virtual int topBarSize() { return 0; }
    virtual int bottomBarSize() { return 0; }
};

// Source record of the open item.
struct KSSource {
    std::string url;
    std::string subtitle;
    bool hasSubtitle = false;
    int64_t srcLength = 0;
    int subLength = 0;
    int ftpEncoding = 0;
    char username[64] = {};
    char password[64] = {};
};

class KSMainPlayer : public QWidget {
    Q_OBJECT
public:
    // initPlayer: takes the parent's view size, lies behind its other subviews.
    explicit KSMainPlayer(KSMainPlayerParent* parent);
    static KSMainPlayer* initPlayer(KSMainPlayerParent* parent) { return new KSMainPlayer(parent); }
    ~KSMainPlayer() override;

    // ---- opening (the source, the stored per-file state, then the mode call that opens) ----
    void setURL(const char* url, const char* subtitle, int musicMode);
    // Starts reading a local file's container now; the open of the same file takes the result over.
    void preopenFile(const char* path);
    // `length` is the listed size (0 when unknown: the FTP reader asks the server).
    void setResource(const char* resource, int64_t length, const char* user, const char* password, int encoding,
                     const char* subtitle, int subLength, int music, KSNetDrive* netDrive);
    void setModeQuickTime(int quicktime, int hybrid, int autoMode);
    void decodingModeChanged(int quicktime, int hybrid);
    void decodingModeChange();
    // Reads the file's record (resume position, streams, delays, boost, colour) into the setters above.
    void loadFileState();

    float duration();

    // ---- running ----
    void pause();
    void resume();
    void setRate(float rate);
    float rate();
    float currentPlaybackTime();
    void setCurrentPlaybackTime(float t);
    void previeMode(bool on);
    void seek(float seconds);
    void flushBufferIfNeeded(float t);
    void pipAudioChanged(bool playing);
    void createDisplayLink();
    void releaseDisplayLink();
    void idleTimerDisable(bool disabled);
    // One display-link tick (public so tests and tools can drive it).
    void renderFrame();

    // ---- streams, subtitles, picture options ----
    void captionSelectionChanged();
    void clearSubtitle();
    void enableQuicktimeSubtitle(bool on);
    void captionDisplay(float t);
    void showMenuChanged();
    void captionPositionChanged();
    void setScalingMode(const QVariant& mode = QVariant());
    void flipOptionChanged();
    void willRotate(int orientation, double duration);
    void didRotate(int orientation);
    void colorEnabled(int wanted);

    // ---- background, records, close ----
    void backgroundEntered();
    void backgroundLeaved();
    void writePlayPosition();
    void reachEnd();
    // The system player stopped on an error while playing (`why` its own words): reported as an error, not the end.
    void systemPlayerFailed(const QString& why);
    void closePlayer();
    // Releases the audio renderer (not while the open thread still owns it).
    void willRelease();
    // Prints "wait completion".
    void wait_completion();
    // Nothing to do when a seek has ended, nor for the captions after one.
    void seekDone(QObject* sender) {}
    void updateCaptionSeek() {}
    void audioRouteChanged();
    void checkHeadphoneRoute();
    void removeRouteListener();

    // ---- results of the system player ----
    void afterSetURL(const QVariant& result);
    void loadStatusChanged(const QVariant& unused = QVariant());

    // ---- accessors ----
    ks_decoder_ctx* decoder() const { return m_decoder.load(); }
    KSSystemPlayerView* hwView() const { return m_hwView.get(); }
    RenderView* swView() const { return m_swView; }
    KSSubtitleParser* parser() const { return m_parser.get(); }
    KSCaptionView* captionView(int i) const { return m_captionView[i & 1].get(); }
    int is_quicktime() const { return m_isQuicktime; }
    int is_hybrid() const { return m_isHybrid; }
    int is_network() const { return m_isNetwork; }
    int is_music() const { return m_isMusic; }
    bool isBrowserPlay() const { return m_isBrowserPlay; }
    void setIsBrowserPlay(bool b) { m_isBrowserPlay = b; }
    QVariant browserItem() const { return m_browserItem; }
    void setBrowserItem(const QVariant& item) { m_browserItem = item; }
    float initialPlaybackTime() const { return m_initialPlaybackTime; }
    // Where the file opens: its kept position (a resume), or 0.
    void setInitialPlaybackTime(float t) {
        m_initialPlaybackTime = t;
        m_resumeAtKeyPicture = t > 0;
    }
    int playbackStatus() const { return m_playbackStatus.load(); }
    void setPlaybackStatus(int s) { m_playbackStatus = s; }
    int is_preview_mode() const { return m_isPreviewMode.load(); }
    void setIs_preview_mode(int v) { m_isPreviewMode = v; }
    int clear_preview_mode() const { return m_clearPreviewMode.load(); }
    void setClear_preview_mode(int v) { m_clearPreviewMode = v; }
    int is_color_enabled() const { return m_isColorEnabled; }
    void setIs_color_enabled(int v) { m_isColorEnabled = v; }
    int sub1Index() const { return m_sub1Index.load(); }
    void setSub1Index(int v) { m_sub1Index = v; }
    int sub2Index() const { return m_sub2Index.load(); }
    void setSub2Index(int v) { m_sub2Index = v; }
    float sub1Delay() const { return m_sub1Delay.load(); }
    void setSub1Delay(float v) { m_sub1Delay = v; }
    float sub2Delay() const { return m_sub2Delay.load(); }
    void setSub2Delay(float v) { m_sub2Delay = v; }
    int audioIndex() const { return m_audioIndex; }
    void setAudioIndex(int v) { m_audioIndex = v; }
    float audioBoost() const { return m_audioBoost; }
    void setAudioBoost(float v);
    float audioDelay() const { return m_audioDelay; }
    void setAudioDelay(float v);
    int fillMode() const { return m_fillMode; }
    const KSSource& source() const { return m_src; }
    ar_renderer* audioRenderer() const { return m_ar; }
    bool hasDisplayLink() const { return m_link != nullptr; }
    // The display link exists and ticks (it rests while paused outside a scrub).
    bool displayLinkTicking() const;
    bool seekThreadRunning() const { return m_seekRunning.load(); }
    // Core seeks performed by the seek thread since creation (tests).
    int coreSeekCount() const { return m_coreSeeks.load(); }
    // Pictures the frame loop dropped unseen because a later one was due (tools).
    int droppedPictureCount() const { return m_droppedPictures; }
    int runningCount() const { return static_cast<int>(m_runningTicks); }
    QWidget* loadingImage() const { return m_loadingImg; }
    QWidget* indicator() const { return m_indicator; }

    // Called on the main thread with each picture the frame loop shows, after its upload (tools, tests).
    std::function<void(const ks_picture* picture, int pitch, int height)> pictureShown;

signals:
    void opened(bool ok);

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Moved into another view (the TV-out window and back): it follows its new parent's size.
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void openDecoderThread();
    void resetMode();
    // The core's side of a change of decoding mode, on the open thread; the views went on the main thread before.
    void switchDecodingMode(int quicktime, int hybrid);
    void holdClockBeforeStart();
    double coreSoundAllowance(const ks_decoder_ctx* ctx) const;
    // Starts the loopback stream hybrid mode plays; false, reported as a failed load, when it cannot.
    bool startHybridStream(ks_decoder_ctx* ctx);
    bool openSource(std::string* failure);
    void afterOpenDecoder();
    // Makes the opened file ready and paused at its start position, then calls `done` on the main thread: in
    // software mode once the first pictures and the sound are buffered (the first picture shows before), in the
    // system-player modes once the sound has caught up with the system player's start (see catchUpSound). Neither
    // wait holds the main thread.
    void ready(std::function<void()> done = {});
    void finishReady();
    // Software mode, main thread: the start's first picture has been decoded; it is placed and shown.
    void showFirstPicture();
    // Software mode, main thread: the start's pictures and sound are buffered (t: the time they start at, or
    // negative when unknown); primes the sound and finishes making ready, paused.
    void softwareBuffered(float t);
    // Main thread: starts the catch-up of the sound to t on its thread (in hybrid mode once the system player's start
    // seek has landed, or at giveUpAt, display-link seconds).
    void startSoundCatchUp(float t, int round, double giveUpAt);
    // Main thread, after the catch-up of round `round`: once the system player stands at its start position (or
    // at giveUpAt, display-link seconds), primes the sound and finishes making ready.
    void soundCaughtUp(float t, bool caughtUp, int round, double giveUpAt);
    // On a thread of its own: brings the core's sound to time t of the system player; true when it got there.
    bool catchUpSound(ks_decoder_ctx* ctx, float t, bool hybrid);
    // Stops the waits of a start under way (their results are dropped) and waits for their thread.
    void endSoundCatchUp();
    void initSwView();
    void showLoadingImage();
    // Centres the loading image in the object.
    void placeLoadingImage();
    void removeLoadingImage();
    void showIndicator();
    void removeIndicator();
    void postLoadResultFailed();
    void postLoadStatus(int status);
    // Calls the screen on the main thread later, if it is still this object's screen then.
    void tellParentLater(void (KSMainPlayerParent::*call)());
    void tellParentSubtitleTooLarge(const QString& name);
    void updateDisplayLinkPause();
    void drawHeadPicture();
    void seekThread();
    void endSeekThread();
    void previewEnd(float t);
    void loadSubtitle();
    void allocCaptionView(int index);
    void removeCaptionView(int index);
    void startAudioThread();
    void stopAudioThread();
    void decodePacketThread();
    void closeDecodePacketThread();
    int embeddedSubtitleChoice();
    // Whether the system player would decode the file's video in hardware.
    bool systemPlayerDecodesInHardware(ks_decoder_ctx* ctx);
    // Open thread: readies the system player's framework before its view is made on the main thread.
    void prepareSystemPlayer();
    void createSystemPlayerView(const QString& url, int hybrid, const QVariant& item);
    void dropHwView();
    void dropSwView();
    void releaseHls();
    void joinOpenThread();

    QPointer<QWidget> m_parentView;
    KSMainPlayerParent* m_parent = nullptr;
    std::mutex m_lock;        // system-player picture path and the colour switch
    std::mutex m_seekingLock; // the seek thread and the start of a scrub preview
    std::atomic<ks_decoder_ctx*> m_decoder{nullptr};
    ar_renderer* m_ar = nullptr;
    std::unique_ptr<KSSystemPlayerView> m_hwView;
    RenderView* m_swView = nullptr; // a child widget
    std::unique_ptr<platform::DisplayLink> m_link;
    std::unique_ptr<KSSubtitleParser> m_parser;
    std::unique_ptr<KSCaptionView> m_captionView[2];
    QWidget* m_loadingImg = nullptr;
    QWidget* m_indicator = nullptr;
    KSNetDrive* m_netDrive = nullptr;
    void* m_ftp = nullptr;
    std::function<void*()> m_makeFtp; // makes the FTP reader of an ftp: source, on the open's thread
    KSSource m_src;
    QVariant m_browserItem;

    std::atomic<int> m_playbackStatus{0};
    std::atomic<float> m_currentPlaybackTime{0};
    std::atomic<float> m_lastDisplayTime{-1};
    float m_initialPlaybackTime = 0;
    int m_isMusic = 0, m_isHybrid = 0, m_isQuicktime = 0, m_isAuto = 0, m_isNetwork = 0;
    bool m_isBrowserPlay = false;
    int m_fillMode = 0;
    int m_isColorEnabled = 0;
    std::atomic<int> m_sub1Index{-1}, m_sub2Index{-1};
    std::atomic<float> m_sub1Delay{0}, m_sub2Delay{0};
    int m_audioIndex = 0;
    float m_audioBoost = 1.0f;
    float m_audioDelay = 0;
    int m_subtitleChoice = -1; // embedded subtitle stream given to the core

    // Scrub and seek state, shared with the seek thread.
    std::atomic<int> m_clearPreviewMode{1};
    std::atomic<int> m_isPreviewMode{0};
    std::atomic<int> m_previewEntered{0};
    std::atomic<float> m_seekTime{-1};
    std::atomic<float> m_lastSeekTime{-1};
    std::atomic<int> m_drawPreview{0};
    std::atomic<int> m_runInDisplayLink{0};
    std::atomic<bool> m_seekRunning{false};
    std::atomic<int> m_coreSeeks{0};
    std::thread m_seekThread;

    // Ticks are counted in 1/60 s of display-link time, so the cycles hold at any refresh rate.
    double m_linkEpoch = -1;
    int64_t m_tick = 0;
    int64_t m_runningTicks = 0;
    // From a picture's choice to its presentation: the start of the last one and the usual delay (seconds).
    double m_presentStartedAt = 0;
    double m_presentLatency = 0;
    // The sound's clock as the frame loop reads it: the device takes its sound in bursts, so the raw clock stands
    // still between them and then jumps, which would make two pictures due at once and drop one at high speeds. The
    // loop runs its own steady clock at the playing speed that follows the sound's (at once when far off).
    struct SteadyClock {
        double clock = -1, at = 0, speed = 0;
        double follow(double measured, double now, double playSpeed);
    };
    SteadyClock m_pictureClock;
    // From play until the sound device takes its first sound (at most a while), the clock stands at the time play
    // began: the picture waits for the sound rather than running ahead on its own and then stopping for it.
    double m_soundWaitUntil = 0;
    float m_soundWaitAt = 0;
    // A rate change of the system player is a seek of its pipeline, which holds its picture still for a moment: the
    // sound waits (ar_renderer::waitForPicture) from the change until the picture moves on from where it stood at the
    // first tick after it (-1: not read yet), or until the bound. A change while paused is carried out at the next
    // play.
    std::atomic<double> m_rateSeekFrom{-1};
    std::atomic<double> m_rateSeekUntil{0};
    std::atomic<bool> m_rateChangedPaused{false};
    // The first play in hybrid mode after the file is ready: the system player's pipeline takes a moment to start
    // from its first picture, and the sound waits for the picture to move in the same way.
    std::atomic<bool> m_firstPlay{false};
    // The system player's last few measures of how far its sound is off the picture (each one saws by a sound
    // server's block, some 20 ms), and how many of them are kept.
    float m_soundOffsets[4] = {};
    int m_soundOffsetCount = 0, m_soundOffsetNext = 0;
    float steadySoundOffset(float offset);
    // When the sound last started over (a play, a seek, a change of the speed): in the second after it the sound is
    // moved to the picture in one move, later by small ones only.
    std::atomic<double> m_soundRestartedAt{0};
    // The system player's first play after the file is ready, in either of its modes, waits for the sound device to
    // take its first sound: a sound server may ask for it a second and more after the device opens, and a picture
    // that ran on meanwhile left the sound behind. A pause, a new file or the give-up bound ends an older round.
    bool m_pictureWaitsForSound = false;
    bool m_pictureStartPending = false; // the play was given, the picture waits for the sound
    // Hybrid mode's first play: the sound held for the picture starts from where the picture stands once the device
    // runs, and the picture plays when the device takes the first of that sound (a sound started when the picture was
    // seen to move was heard a device period and the sound server's delay after it, some 0.1 s).
    bool m_soundBeforePicture = false;
    int m_pictureStartRound = 0;
    void startPictureWithSound();
    void playPicture();
    bool m_resumeAtKeyPicture = false; // opened at a kept position (not reopened where it played)
    void holdSoundForRateSeek();
    // Returns when the sound already handed to the device ends being heard (steady clock; NAN: not known). A
    // `pictureSpeed` is the speed the picture keeps until then.
    double releaseSoundAfterRateSeek(double allowance, double stoodAt, float pictureSpeed = NAN);
    // A speed the system player takes where it plays reaches its picture when the sound made at the new tempo starts to
    // be heard: the sound handed to the device before the change (a device period and the sound server's delay) plays
    // at the old one and cannot be called back. -1: none waiting.
    float m_pictureRate = -1;
    int m_pictureRateRound = 0;
    void settlePictureRate();
    // Steps of the speed given while the system player plays (quick presses of "+") are gathered: only the last one
    // reaches its pipeline, once none has come for a moment, as one seek in place of one per step. Until then the
    // speed clock, the sound and the picture go on at the speed before, while `rate()` already says the new one.
    float m_askedRate = -1; // -1: none waiting
    QTimer* m_rateSettle = nullptr;
    void applyRate(float speed);
    void applyAskedRate();
    void keepAskedRate();
    int m_droppedPictures = 0;
    int m_picturesShown = 0;
    float m_firstShownTime = 0, m_lastShownTime = 0;
    // What the watch over a network item's progress has seen: (wall time, media time reached) about every half
    // second while playing.
    std::deque<std::pair<double, double>> m_progressSeen;
    void watchProgress(double now, bool playing);
    void sourceBrokeOff();
    // What the screen and the speakers reached in software (the picture shown, the sound heard); -1 for none.
    double mediaReached(double now) const;
    // Paused where a source broke off: the position goes back to what was reached, never forward.
    void holdAt(double reached);
    // A system player that played nothing of a file that lasts: the file is reopened in software. False otherwise.
    bool handOverToSoftwareAtStart(const char* what);

    std::thread m_openThread;
    std::atomic<bool> m_openDone{true};       // no open thread is running
    std::atomic<bool> m_switchingMode{false}; // the open thread changes the decoding mode of the open file
    std::thread m_audioThread;
    std::atomic<bool> m_audioThreadRunning{false};
    std::thread m_backgroundThread;
    std::atomic<bool> m_backgroundRunning{false};
    // The waits of a start: the sound's catch-up of a system-player start, or the software start's seek and
    // buffering. Its results come back to the main thread.
    std::thread m_catchUpThread;
    std::atomic<bool> m_catchUpCancel{false};
    int m_catchUpRound = 0;            // main thread: a result of an older round is dropped
    std::function<void()> m_readyDone; // main thread: what follows the catch-up
    std::atomic<bool> m_closed{false};
    bool m_atEnd = false;            // reached the end and not played or moved since
    bool m_hwSeekDeferred = false;   // the first seek of a system-player scrub waits to be given to the view
    std::atomic<int> m_abortOpen{0}; // the open thread gives up the open that is under way
    std::atomic<ks_preopen*> m_preopen{nullptr};
    bool m_observing = false;
    int m_routeListener = 0; // the audio session's route-change listener while registered
};

#pragma once
// The system-player view: the platform player (platform::SystemPlayer) plays a file or the loopback HLS stream
// and shows its picture through the layer view KestrelView1, or copies its pictures into the software surface when
// colour control is on. It reports ready/failed ("NotificationLoadResult" "1"/"0"), buffering ("LoadStatusChanged")
// and rate changes ("PlaybackRateChanged"), and calls the playback object's reachEnd at the end of the item.
//
// In hybrid mode the stream carries half-scale times: every time read from the player is multiplied by the factor 2,
// every time and rate set is divided by it.
#include "engine/KSPlayerServices.h"
#include "platform/av/SystemPlayer.h"

#include <QImage>
#include <QPointer>
#include <QVideoFrame>
#include <QWidget>
#include <memory>

// What the pictures of the stream are: the colours and sample aspect the file itself gives (the system player plays the
// same stream the core opened). Unknown values come from each picture's own format, or the size, as in software mode.
struct StreamPictureInfo {
    bool known = false; // taken from the open file
    int colorspace = 2; // AVCOL_SPC_UNSPECIFIED
    int colorRange = 0; // AVCOL_RANGE_UNSPECIFIED
    int format = -1;    // the coded AVPixelFormat (the JPEG formats are full range)
    float aspect = 1.0f;
    double pixelsPerSecond = 0; // picture size times picture rate; 0 when the rate is not known
};

// Hands the system player's picture to a video surface: its planes are mapped where the player decoded them and the
// surface keeps a reference (the surface converts and draws them with the stream's matrix and range, off the main
// thread for the image output). False when the picture could not be read.
bool presentVideoFrame(const QVideoFrame& frame, const StreamPictureInfo& info, RenderView* surface);

// The layer view: shows the player's newest picture through a video surface of its own, placed by the video gravity.
class KestrelView1 : public QWidget {
    Q_OBJECT
public:
    enum Gravity { ResizeAspect = 0, Resize = 1, ResizeAspectFill = 2 };
    explicit KestrelView1(QWidget* parent = nullptr);
    platform::SystemPlayer* player() const { return m_player; }
    void setPlayer(platform::SystemPlayer* player);
    void setVideoFillMode(int gravity);
    int videoFillMode() const { return m_gravity; }
    void setPictureInfo(const StreamPictureInfo& info) { m_info = info; }
    void setFlip(bool horizontal, bool vertical);
    RenderView* surface() const { return m_surface; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void showNewest();

    QPointer<platform::SystemPlayer> m_player;
    RenderView* m_surface = nullptr;
    StreamPictureInfo m_info;
    int m_gravity = ResizeAspect;
};

class KSView1 : public QWidget, public KSSystemPlayerView {
    Q_OBJECT
public:
    // initWithParent:view: — a view of the given view's size, behind its other subviews.
    KSView1(KSMainPlayer* parentObject, QWidget* view);
    ~KSView1() override;

    QWidget* view() override { return this; }
    void setURL(const QString& url, int hybrid, const QVariant& item) override;
    void closeHwView() override;
    float duration() override;
    bool seekSettled() override;
    float currentPlaybackTime() override;
    void setCurrentPlaybackTime(float t) override;
    void setInitialPlaybackTime(float t) override { m_initialPlaybackTime = t; }
    float initialPlaybackTime() const { return m_initialPlaybackTime; }
    float currentPlaybackRate() const { return m_playbackRate; }
    void setCurrentPlaybackRate(float rate) override;
    float rate() override { return m_playbackRate; }
    bool rateChangeHoldsPicture() override;
    bool rateChangesInPlace() override;
    void setBoostTime(float boost) override;
    void play() override;
    void pause() override;
    int scalingMode() const { return m_scalingMode; }
    void setScalingMode(int mode) override;
    int loadState() override { return m_loadState; }
    void setLoadState(int state) override { m_loadState = state; }
    int reachEnd() const { return m_reachEnd; }
    void setReachEnd(int flag) override { m_reachEnd = flag; }
    bool isBrowserPlay() const { return m_isBrowserPlay; }
    void setIsBrowserPlay(bool b) override { m_isBrowserPlay = b; }
    int colorControlEnabled() const { return m_colorControlEnabled; }
    void setColorControlEnabled(int on) { m_colorControlEnabled = on; }
    void flushBufferIfNeeded(float t) override;
    bool updateFrame(RenderView* surface) override;
    void enableColorControl(bool on) override;
    QSize getDimension() override;
    // AirPlay does not exist here: never active.
    bool isAirPlay() override;
    void disableAudio() override;
    void enableQuicktimeSubtitle(bool on) override;
    void setFlip(bool horizontal, bool vertical) override;

    // The picture of the file at the current time, decoded from the file itself apart from the player; a null image
    // without a file, in hybrid mode (the loopback stream is the player's alone) or when nothing decodes there.
    QImage captureImage();
    // A duration given from outside; duration() keeps answering the item's own.
    void setDuration(float seconds) { m_duration = seconds; }
    // Start playing as soon as the item is ready.
    int shouldAutoplay() const { return m_shouldAutoplay; }
    void setShouldAutoplay(int on) { m_shouldAutoplay = on; }
    // A renderer to hand pictures to (not retained).
    RenderView* render() const;
    void setRender(RenderView* render);

    // The platform player and its layer view (tests).
    platform::SystemPlayer* player() const { return m_player.get(); }
    KestrelView1* playerLayerView() const { return m_playerLayerView; }
    int timeScaleFactor() const { return m_isHybrid; }
    int isInitialized() const { return m_isInitialized; }
    // The rate given to the platform player last (0 while paused).
    double playerRate() const;

private:
    void statusChanged();
    void bufferStateChanged();
    void playerItemDidReachEnd();
    void playerItemFailed();
    // The picture facts of the file the parent's decoder has open, if any.
    StreamPictureInfo streamPictureInfo() const;

    KSMainPlayer* m_parentObject = nullptr; // not retained; cleared by closeHwView
    int m_willClose = 0;
    KestrelView1* m_playerLayerView = nullptr;
    int m_shouldAutoplay = 0;
    float m_initialPlaybackTime = 0;
    int m_scalingMode = 0;
    int m_isHybrid = 1;
    float m_playbackRate = 1.0f;
    float m_boostTime = 0;
    std::unique_ptr<platform::SystemPlayer> m_player;
    bool m_videoOutput = false; // pictures are copied out for colour control
    int m_reachEnd = 0;
    QString m_url;
    int m_colorControlEnabled = 0;
    bool m_isBrowserPlay = false;
    int m_isInitialized = 0;
    int m_loadState = 0;
    bool m_flipX = false, m_flipY = false;
    StreamPictureInfo m_pictureInfo;
    float m_duration = 0;
    QPointer<RenderView> m_render;
};

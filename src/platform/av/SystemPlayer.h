#pragma once
// The system player: a media player of the platform that opens a file or HTTP (HLS) URL and plays the picture itself,
// here QMediaPlayer (GStreamer underneath) with a QVideoSink that keeps the newest decoded picture. It has no audio
// output: the engine plays the sound.
//
// Its model follows a rate-driven player: a rate above 0 plays at that rate, 0 pauses. The status becomes ready or
// failed once; buffering is reported as "buffer empty" and "likely to keep up".
#include <QObject>
#include <QSize>
#include <QUrl>
#include <QVideoFrame>
#include <atomic>
#include <memory>
#include <mutex>

class QMediaPlayer;
class QVideoSink;
struct _GstElement;

namespace platform {

struct SinkFlow;

class SystemPlayer : public QObject {
    Q_OBJECT
public:
    enum Status { StatusUnknown = 0, StatusReadyToPlay = 1, StatusFailed = 2 };

    // `pixelsPerSecond`: the stream's picture size times its picture rate, where known (0 otherwise); it sets how
    // many threads the player's software decoder may use.
    explicit SystemPlayer(const QUrl& url, double pixelsPerSecond = 0, QObject* parent = nullptr);

    // Whether the player decodes this video codec (FFmpeg's codec name: "h264", "hevc", "mpeg4", ...) in hardware.
    // Without a decoding device (a DRM render node, a V4L2 codec or an NVIDIA device) the answer is no at once;
    // otherwise the GStreamer registry is asked once per codec. Safe on any thread.
    static bool hasHardwareDecoder(const char* codec);
    // The registry part alone: a video decoder whose class says "Hardware" takes the codec.
    static bool registryHasHardwareDecoder(const char* codec);
    // Loads the media framework and its plugin registry, which a new home first scans for seconds, and Qt's media
    // plugin: called off the main thread, it spares the first player made there the wait. Safe on any thread; later
    // calls cost nothing.
    static void loadRegistry();
    ~SystemPlayer() override;

    // Takes a player down without keeping the calling (main) thread waiting: its pipeline stops, joins its threads
    // and lets its pictures go on a thread of its own (platform::tearDownInBackground), and the player itself is
    // deleted on the main thread once that is over. Nothing it sends reaches anyone from here on. A player whose
    // pipeline is not known goes at once.
    static void dispose(std::unique_ptr<SystemPlayer> player);

    QUrl url() const { return m_url; }
    Status status() const { return m_status; }
    // Seconds; 0 while unknown.
    double duration() const;
    double currentTime() const;
    // A seek before the media is ready is kept and carried out once the first picture is there; until then the
    // current time reads as its target.
    void seek(double seconds);
    // False from a seek (one kept for the first picture too, or one the backend makes itself) until a picture from
    // after it has reached the picture sink.
    bool seekSettled() const;
    // Drops a seek that has not been carried out yet (the newest seek wins anyway).
    void cancelPendingSeeks();
    // > 0 plays at that rate, 0 pauses.
    void setRate(double rate);
    // The rate playing will start at, given before the item plays: changing the rate of a playing GStreamer pipeline
    // seeks it, which makes a stream reload what it had already fetched. Other than 1, it is handed to the pipeline
    // by the start seek (kept as for a start position; one to the beginning if none is given).
    void setInitialRate(double rate);
    double rate() const { return m_rate; }
    // Whether the last rate change (a play included) was a flushing seek of the pipeline, which holds the picture
    // until the seek has run; false when the picture went on at the new rate from where it was.
    bool rateChangeSeeked() const { return m_rateSeeked; }
    // Whether a new rate given now is taken from where the picture plays, without a seek (see setRate()).
    bool takesRateInPlace() const;
    // Reported on each change, and again once a seek has brought a picture.
    bool playbackBufferEmpty() const { return m_bufferEmpty; }
    bool playbackLikelyToKeepUp() const { return m_likelyToKeepUp; }
    QSize naturalSize() const;
    bool hasVideo() const;
    int subtitleTrackCount() const;
    // -1 switches the player's own subtitles off.
    void setActiveSubtitleTrack(int index);
    // The newest picture, once: false when no new one arrived since the last call.
    bool takeFrame(QVideoFrame* frame);
    // The newest picture (for drawing), whether taken or not.
    QVideoFrame lastFrame() const;
    // A picture of the pipeline's, on the main thread: from the video output, or one it let go (kept for it).
    void pictureArrived(const QVideoFrame& frame);
    // What went wrong, once the status is failed or playing failed.
    QString errorString() const;

signals:
    void statusChanged();
    void bufferStateChanged();
    void rateChanged();
    void didPlayToEnd();
    // Playing stopped on an error before the end (errorString says which).
    void failedToPlayToEnd();
    void frameArrived();

private:
    void onMediaStatus();
    void onError();
    void applyPendingSeek();
    // Gives the kept seek once the media is ready and a picture has come after the last flush.
    void applyPendingSeekWhenSettled();
    // Seeks the pipeline; a seek it refuses is kept and given again.
    void seekPipeline(double seconds);
    // Watches the pipeline's picture sink from here on.
    void watchSinkFlow();
    // Gives a playing pipeline a new rate from where it plays (an instant rate change); false when it cannot.
    bool changeRateInPlace(double rate);
    // How far the position the pipeline reports runs ahead of the file's own time, in seconds (see currentTime()).
    double positionSkew() const;

    QUrl m_url;
    // The player's GStreamer pipeline (a reference of our own), seen as the player built it; null if it was not.
    _GstElement* m_pipeline = nullptr;
    bool m_down = false; // its pipeline was taken down by dispose()
    // The sink that shows the pictures (a reference of our own), found at the first rate change made where it plays.
    std::atomic<_GstElement*> m_pictureSink{nullptr};
    QMediaPlayer* m_player = nullptr;
    QVideoSink* m_sink = nullptr;
    Status m_status = StatusUnknown;
    double m_rate = 0;
    bool m_rateSeeked = false;
    bool m_bufferEmpty = true;
    bool m_likelyToKeepUp = false;
    bool m_ended = false;
    // At its end the backend rewinds its pipeline to the start and makes the first picture again; the last picture
    // stays on screen until a seek or a new start.
    bool m_holdPicture = false;
    // Where it ended (the backend's own position is back at the start, or on its way there).
    double m_endTime = 0;
    // A seek asked for before the pipeline's first picture (the start position), in seconds; -1 none.
    double m_pendingSeek = -1;
    bool m_seekUnsettled = false;   // a seek was given and no picture has come since
    mutable std::mutex m_frameLock; // the sink's frame, written on the sink's thread
    QVideoFrame m_frame;
    QVideoFrame m_heldFrame; // the picture that came while a seek waited to be given
    bool m_newFrame = false;
    std::shared_ptr<SinkFlow> m_sinkFlow; // what reaches the picture sink, shared with the sink's probe
    _GstElement* m_watchedSink = nullptr; // a reference of our own
};

} // namespace platform

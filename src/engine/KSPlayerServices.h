#pragma once
// What the playback object reaches outside the playback engine: the system-player view, the loopback HLS server,
// the external subtitle parser and the caption views, the network readers, the review prompt and the screen-dimming
// switch. Each is an interface or a hook that later layers install; without one the playback object falls back:
// no system player or HLS server means software mode, no parser means no external captions, and a plain text label
// stands in for the caption views.
#include <QByteArray>
#include <QRect>
#include <QSize>
#include <QString>
#include <QVariant>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

class QWidget;
class KSMainPlayer;
class RenderView;
struct ks_decoder_ctx;

// The parsed external subtitle file.
class KSSubtitleParser {
public:
    virtual ~KSSubtitleParser() = default;
    // Local file: opens it (trying sibling extensions) and parses it; false on failure.
    virtual bool openLocal(const QString& path) = 0;
    // Bytes fetched from a network source, named by the file's last path component.
    virtual bool parseMemory(const QString& name, const QByteArray& data) = 0;
    virtual void setFPS(double fps) = 0;
    // The last load was refused because the file is too large to be a subtitle.
    virtual bool tooLarge() const { return false; }
    // While the flag is set a running load gives up and fails: a player closed during its open does not wait for
    // the rest of a large file.
    virtual void setCancelFlag(const std::atomic<bool>* flag) {}
    virtual int languageCount() const = 0;
    // The name a language goes by in the subtitle choices ("ENCC", "DEFAULT", ...).
    virtual QString languageName(int language) const { return QString(); }
    // Time of the next cue of a language, and its text (which moves that language's cursor on).
    virtual float getTimeInfo(int language) = 0;
    virtual QString getText(int language) = 0;
    virtual void seek(float time) = 0;
    virtual void setCurrentLanguage(int language) = 0;
    virtual void setDelay(int language, float delay) = 0;
    // WebVTT cues of the window [start, start + duration) in half-scale seconds (the loopback HLS stream).
    virtual std::string getSubtitleToPip(float start, float duration) { return std::string(); }
};

// A caption view over the picture: 0 shows the first subtitle at the bottom, 1 the second one inverted from the top.
class KSCaptionView {
public:
    virtual ~KSCaptionView() = default;
    virtual QWidget* view() = 0;
    virtual void setText(const QString& text) = 0;
    virtual void clearSubtitle() = 0;
    virtual void setPosition(int position) = 0;
    virtual void setInvert(bool invert) = 0;
    virtual void initMode(int outline, float size, int color) {}
    // Draws the bitmap cue due at time t from the embedded cue ring.
    virtual void drawSubtitle(float t) {}
    // Shows the captions mirrored left-right and/or upside down.
    virtual void setFlip(bool horizontal, bool vertical) {}
};

// The system-player view: plays a file or the loopback HLS stream itself and shows its picture.
class KSSystemPlayerView {
public:
    virtual ~KSSystemPlayerView() = default;
    virtual QWidget* view() = 0;
    virtual void setURL(const QString& url, int hybrid, const QVariant& item) = 0;
    virtual void setInitialPlaybackTime(float t) = 0;
    virtual void setIsBrowserPlay(bool browser) {}
    virtual void enableColorControl(bool on) {}
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual float currentPlaybackTime() = 0;
    virtual void setCurrentPlaybackTime(float t) = 0;
    virtual void seekBK() {}
    virtual float duration() = 0;
    virtual void setCurrentPlaybackRate(float rate) = 0;
    virtual float rate() = 0;
    // Whether the last rate change given while playing holds the picture for a seek of the player (the picture goes
    // on from where it stood once it has run); false when the picture went on at the new rate at once.
    virtual bool rateChangeHoldsPicture() { return true; }
    // Whether a rate change given now would go on from where the picture plays, without a seek.
    virtual bool rateChangesInPlace() { return false; }
    virtual void setBoostTime(float boost) {}
    virtual int loadState() = 0;
    virtual void setLoadState(int state) = 0;
    virtual void setReachEnd(int flag) {}
    // False while a seek given (the start position included) has not yet brought its picture.
    virtual bool seekSettled() { return true; }
    // Copies the newest picture into the surface; true when one was copied.
    virtual bool updateFrame(RenderView* surface) { return false; }
    virtual void enableQuicktimeSubtitle(bool on) {}
    virtual void setScalingMode(int mode) {}
    // Shows the picture mirrored left-right and/or upside down.
    virtual void setFlip(bool horizontal, bool vertical) {}
    virtual QSize getDimension() = 0;
    virtual bool isAirPlay() { return false; }
    virtual void disableAudio() {}
    virtual void flushBufferIfNeeded(float t) {}
    virtual void closeHwView() = 0;
};

struct KSPlayerServices {
    // System-player view for the player (null: none available).
    std::function<KSSystemPlayerView*(KSMainPlayer*)> createSystemPlayer;
    // Loopback HLS server: initsocket answers 0 on success.
    std::function<int(const char* name, void* ftp, ks_decoder_ctx* ctx)> initsocket;
    std::function<void()> releasesocket;
    // URL of a name on the running loopback server (default "http://127.0.0.1:9874/NAME").
    std::function<QString(const char* name)> hlsURL;
    std::function<void(float from, float to)> set_seek;
    // Where the system player's seek to a time of the loopback stream shows its first picture (its segment's key
    // picture), in file seconds.
    std::function<double(double seconds)> hlsSegmentStart;
    std::function<void(float t)> set_current_playback_time;
    std::function<void()> PauseSegThread;
    std::function<void()> ResumeSegThread;
    std::function<void(KSSubtitleParser*)> SetSubtitleParser;
    std::function<bool()> isPictureInPictureSupported;
    // Whether the system player decodes a video codec (FFmpeg's codec name) in hardware. Without the hook the
    // automatic mode keeps the system player.
    std::function<bool(const char* codec)> hasHardwareDecoder;
    // Readies the system player's framework; the open thread calls it before a system-player view is made on the
    // main thread (a new home's first player would scan the framework's plugins there).
    std::function<void()> prepareSystemPlayer;

    std::function<KSSubtitleParser*()> createSubtitleParser;
    std::function<KSCaptionView*(QWidget* host, int invert)> createCaptionView;

    // FTP stream reader (handle for ks_init_decoder), whole-file FTP download and network-file reads. ksn_fopen_
    // opens for reading (null when the file cannot be opened); ksn_read_all reads a file whole and closes it.
    std::function<void*(const char* host, int port, const char* user, const char* password, const char* path,
                        int64_t length, int passive, int encoding)>
        init_ftp;
    std::function<bool(void* ftp, QByteArray* data)> download_and_release_ftp;
    std::function<void*(const char* url)> ksn_fopen_;
    std::function<bool(void* file, QByteArray* data)> ksn_read_all;

    std::function<void(float seconds)> setPlayingTime; // review prompt
    std::function<void(bool dts)> setDTS;
    std::function<void(bool disabled)> idleTimerDisable;
};

KSPlayerServices& ksPlayerServices();

// The network source handle of an item (DLNA, cloud drives). The playback object asks it from its open thread;
// `requestStreamURL` is asked on the main thread before an open.
class KSNetDrive {
public:
    virtual ~KSNetDrive() = default;
    virtual bool isDLNA() { return false; }
    virtual QString getType() { return QString(); }
    virtual QString getUTI(const QString& name) { return QString(); }
    virtual int getPassive() { return 1; }
    virtual int countRequestURL() { return 0; }
    // Asks for the temporary playback link of a Dropbox entry; getUTI gives it once countRequestURL is 0.
    virtual void requestStreamURL(const QString& name) {}
    virtual QString getDownloadURL(const QString& name) { return QString(); }
};

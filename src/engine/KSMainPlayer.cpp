// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"

#include "engine/KSMainPlayer.h"

#include "engine/RenderView.h"
#include "engine/ar_renderer.h"
#include "engine/dolby_decoder.h"
#include "engine/media_info.h"
#include "platform/av/AudioQueue.h"
#include "platform/av/AudioRoute.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Animate.h"
#include "platform/ui/DisplayLink.h"
#include "shell/FileInfo.h"
#include "shell/NetworkUtil.h"
#include "shell/SettingValue.h"
#include "shell/UIDeviceHardware.h"

#include "engine/subtitle_stream.h"
#include <pthread.h>

#include <QEvent>
#include <QLabel>
#include <QPixmap>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

KSPlayerServices& ksPlayerServices() {
    static KSPlayerServices services;
    return services;
}

// The loopback stream the system player plays in hybrid mode.
static QString hybridStreamURL() {
    if (ksPlayerServices().hlsURL) return ksPlayerServices().hlsURL("a.m3u8");
    return QString::asprintf("http://127.0.0.1:9874/%s", "a.m3u8");
}

namespace {

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Network items whose scheme only the network-file layer speaks (FFmpeg opens http(s) itself, ftp has its reader).
bool isNetworkFileURL(const std::string& url) {
    for (const char* scheme : {"smb:", "sftp:", "ftps:"})
        if (url.rfind(scheme, 0) == 0) return true;
    return false;
}

// A network item's URL for the network-file layer: percent escapes in UTF-8, and the source's user name and
// password as its user information when the URL carries none.
std::string networkFileURL(const std::string& url, const char* user, const char* password) {
    QUrl u = QUrl::fromUserInput(QString::fromStdString(url));
    if (u.userName().isEmpty() && user && *user) {
        u.setUserName(QString::fromUtf8(user));
        if (password && *password) u.setPassword(QString::fromUtf8(password));
    }
    return u.toEncoded().toStdString();
}

// An open of a source, shared by the player's open thread and the thread that opens. A closing player gives it up
// at once: a wait may not answer (a read on a stalled mount) or only at its own time-out. The opener then frees what
// it opened; it touches nothing of the player.
struct PendingOpen {
    std::mutex lock; // done, abandoned and ctx
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    ks_decoder_ctx* ctx = nullptr;
    std::atomic<int> abort{0}; // raised when given up: the decoder and its input's reader stop waiting
};

// Opens `path` (or the network-file URL `fileUrl` on the core's custom input, or the reader `handle`) on a thread
// of its own; the open context, or NULL when it failed or `stop` was raised first.
ks_decoder_ctx* openAbandonable(const std::string& path, void* handle, const std::string& fileUrl,
                                std::function<void*()> makeReader, ks_preopen* pre, const std::atomic<int>& stop) {
    auto pending = std::make_shared<PendingOpen>();
    const bool localFile =
        !handle && !makeReader && fileUrl.empty() && path.rfind("http", 0) != 0 && path.rfind("rtsp", 0) != 0;
    // The hook is taken along: the opener may outlive the program's static objects.
    std::thread([pending, path, handle, fileUrl, makeReader = std::move(makeReader), pre, localFile,
                 fopen = ksPlayerServices().ksn_fopen_] {
        pthread_setname_np(pthread_self(), "ks-open");
        void* input = handle;
        if (!input && makeReader) input = makeReader(); // a reader that first asks the server the file's size
        if (!fileUrl.empty() && fopen) input = fopen(fileUrl.c_str());
        ks_decoder_ctx* ctx = nullptr;
        // A local path that is no regular file (a FIFO, a socket, a device, a folder) is no media file: opening it
        // could wait for a writer that never comes.
        if ((fileUrl.empty() || input) && (!localFile || ks_is_regular_file(path.c_str())))
            ctx = ks_init_decoder(path.c_str(), input, 0, &pending->abort, pre); // owns the input from here
        else
            ks_preopen_cancel(pre);
        {
            std::lock_guard<std::mutex> guard(pending->lock);
            if (!pending->abandoned) std::swap(pending->ctx, ctx);
            pending->done = true;
        }
        pending->finished.notify_all();
        if (ctx) {
            ks_should_release_decoder(ctx);
            ks_release_decoder(ctx);
        }
    }).detach();
    std::unique_lock<std::mutex> guard(pending->lock);
    while (!pending->done) {
        if (stop.load()) {
            pending->abandoned = true;
            pending->abort.store(1);
            return nullptr;
        }
        pending->finished.wait_for(guard, std::chrono::milliseconds(10));
    }
    return pending->ctx;
}

// What the system player plays in QuickTime mode: a local file by its file URL, an address as it is.
QString systemPlayerURL(const std::string& source) {
    const QString text = QString::fromStdString(source);
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme.match(text).hasMatch() ? text : QUrl::fromLocalFile(text).toString();
}

int64_t floorDiv(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// How far the system player's picture runs ahead of the sound it is steered to. None: steered to the picture's own
// time, the sound is heard a little behind its picture as it reaches the screen (0-35 ms here, measured from outside),
// inside what passes for in sync (sound up to 45 ms early, up to 125 ms late).
constexpr double kSystemPlayerSoundLag = 0.0;
// How far off the system player's sound may run before it is moved to the picture (by the mean of a few measures; a
// single one further off than a move moves it at once, as after a seek), and the most it is moved at once (the next
// measure moves it on where that was not enough): a move is a skip or a pause of the sound, heard as such when long.
constexpr float kSystemPlayerSoundBand = 0.025f;
constexpr float kSystemPlayerSoundStep = 0.04f;
// The longest the sound waits for the system player's picture after a rate change (its pipeline's seek took 0.1 to
// 0.4 s here).
constexpr double kRateSeekBound = 2.0;
// How long after a step of the speed the system player's pipeline is given it, unless another step comes first (a
// user's quick presses of "+" come 0.1-0.2 s apart).
constexpr double kRateSettle = 0.4;
// The longest the picture waits at play for the sound device to take its first sound (a sound server here first asked
// 1.5-2 s after the device opened). Only a device that never asks reaches it.
constexpr double kSoundStartBound = 4.0;

// True when a tick k with k ≡ phase (mod period) lies in (from, to].
bool crossed(int64_t from, int64_t to, int64_t period, int64_t phase) {
    return floorDiv(to - phase, period) > floorDiv(from - phase, period);
}

// Stand-in caption view until the caption views are drawn: a plain label at the bottom (or the top, inverted).
class LabelCaptionView : public KSCaptionView {
public:
    LabelCaptionView(QWidget* host, int invert) : m_label(new QLabel(host)), m_invert(invert != 0) {
        m_label->setObjectName(invert ? "captionView1" : "captionView0");
        m_label->setAlignment(Qt::AlignHCenter | (invert ? Qt::AlignTop : Qt::AlignBottom));
        m_label->setWordWrap(true);
        m_label->setStyleSheet("color: white; background: transparent; font-size: 20px;");
        m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
        place();
        m_label->show();
    }
    ~LabelCaptionView() override { delete m_label.data(); }
    QWidget* view() override { return m_label; }
    void setText(const QString& text) override {
        if (m_label) m_label->setText(text);
    }
    void clearSubtitle() override {
        if (m_label) m_label->clear();
    }
    void setPosition(int position) override {
        m_position = position;
        place();
    }
    void setInvert(bool invert) override {
        m_invert = invert;
        place();
    }

private:
    void place() {
        if (!m_label || !m_label->parentWidget()) return;
        const QRect r = m_label->parentWidget()->rect();
        const int h = std::max(r.height() / 4, 40);
        if (m_invert)
            m_label->setGeometry(0, m_position, r.width(), h);
        else
            m_label->setGeometry(0, r.height() - m_position - h, r.width(), h);
        m_label->raise();
    }
    QPointer<QLabel> m_label;
    bool m_invert;
    int m_position = 0;
};

KSCaptionView* makeCaptionView(QWidget* host, int invert) {
    if (ksPlayerServices().createCaptionView) return ksPlayerServices().createCaptionView(host, invert);
    return new LabelCaptionView(host, invert);
}

// The flip setting: bit 0 mirrors left-right, a value of 2 or more upside down.
struct Flip {
    bool horizontal, vertical;
};
Flip flipSetting() {
    const int flip = GetSettingValue()->flip;
    return {(flip & 1) != 0, flip >= 2};
}

// Pixel aspect of the open video: the container's value where it has one (Matroska keeps it there), else the
// codec's, else 1.
float pictureAspect(ks_decoder_ctx* ctx) {
    const int index = ctx ? ctx->selectedStream[KS_VIDEO].load() : -1;
    if (!ctx || !ctx->formatContext || index < 0) return ctx && ctx->sampleAspect > 0 ? ctx->sampleAspect : 1.0f;
    const AVRational sar =
        av_guess_sample_aspect_ratio(ctx->formatContext, ctx->formatContext->streams[index], nullptr);
    return sar.num > 0 && sar.den > 0 ? static_cast<float>(av_q2d(sar)) : 1.0f;
}

// How far the picture at the head of the queue may lie ahead of the position when playing pauses: a frame of a slow
// clip and the timer's rounding. A head further ahead than 2 s is no first picture after a seek (a gap in the file):
// the position stays.
constexpr float kPausedPictureLead = 0.15f;

// The longest the frame loop sleeps between the pictures of the image output: a slow clip's pictures are far apart,
// and a seek, a new speed or a stall is met within this.
constexpr double kLongestRest = 0.1;

ks_picture* headPicture(ks_decoder_ctx* ctx, int n = 0) {
    ks_queue* pq = ctx ? ctx->pictureQueue.load() : nullptr;
    if (!pq || ks_get_queue_count(pq) <= n) return nullptr;
    return static_cast<ks_picture*>(ks_peek_queue_ptr(pq, n));
}

// The buffer wait ends when the demuxer reaches the end of the file, which for a short file can come before the
// video thread has made its first picture: wait for that picture too, so a paused file shows it.
// Woken as the picture comes, so it is shown at once.
void waitFirstPicture(ks_decoder_ctx* ctx, int timeoutMs, const std::atomic<bool>* cancel = nullptr) {
    if (!ctx || ctx->selectedStream[KS_VIDEO].load() < 0) return;
    auto over = [ctx, cancel] {
        return headPicture(ctx) || ctx->videoDrained.load() || ctx->abortWait.load() || (cancel && cancel->load());
    };
    for (int i = 0; i < timeoutMs / 10 && !over(); ++i)
        ks_wait_for(ctx, 10, over);
}

void takeHeadPicture(ks_decoder_ctx* ctx) {
    ks_queue* pq = ctx->pictureQueue.load();
    if (!pq) return;
    if (void* pic = ks_get_queue_ptr(pq)) {
        ks_free_alloc(ctx->picturePool, pic);
        ks_get_queue_done(pq);
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Creation and hand-over

KSMainPlayer::KSMainPlayer(KSMainPlayerParent* parent) : QWidget(parent ? parent->view() : nullptr), m_parent(parent) {
    m_parentView = parentWidget();
    GlobalValue* g = GetGlobalValue();
    g->isPlaying = 0;
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground);
    if (m_parentView) {
        setGeometry(m_parentView->rect());
        m_parentView->installEventFilter(this);
        lower();
    }
    QPointer<KSMainPlayer> self(this);
    auto& nc = platform::NotificationCenter::defaultCenter();
    nc.addObserver(this, "NotiSettingCaptionPositionChanged", [self](const platform::Notification&) {
        platform::dispatchMain([self] {
            if (self) self->captionPositionChanged();
        });
    });
    nc.addObserver(this, "NotificationLoadResult", [self](const platform::Notification& n) {
        QVariant object = n.object;
        platform::dispatchMain([self, object] {
            if (self) self->afterSetURL(object);
        });
    });
    nc.addObserver(this, "LoadStatusChanged", [self](const platform::Notification&) {
        platform::dispatchMain([self] {
            if (self) self->loadStatusChanged();
        });
    });
    m_observing = true;
    checkHeadphoneRoute();
    m_routeListener = platform::AudioSession::shared().addRouteChangeListener([self] {
        if (self) self->audioRouteChanged();
    });
    show();
}

KSMainPlayer::~KSMainPlayer() {
    m_closed = true;
    m_abortOpen = 1;
    if (m_observing) platform::NotificationCenter::defaultCenter().removeObserver(this);
    removeRouteListener();
    platform::cancelPerforms(this);
    if (m_parentView) m_parentView->removeEventFilter(this);
    joinOpenThread();
    ks_preopen_cancel(m_preopen.exchange(nullptr));
    m_link.reset();
    endSeekThread();
    endSoundCatchUp();
    if (m_seekThread.joinable()) m_seekThread.join();
    ks_decoder_ctx* ctx = m_decoder.load();
    if (ctx) ks_should_release_decoder(ctx);
    stopAudioThread();
    closeDecodePacketThread();
    if (m_ar) {
        ar_release(m_ar);
        m_ar = nullptr;
    }
    for (auto& c : m_captionView)
        c.reset();
    m_parser.reset();
    dropHwView();
    dropSwView();
    releaseHls();
    if (ctx) ks_release_decoder(m_decoder.exchange(nullptr));
}

void KSMainPlayer::joinOpenThread() {
    if (m_openThread.joinable()) m_openThread.join();
}

void KSMainPlayer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeLoadingImage();
    if (m_swView) m_swView->layoutSubviews();
    showMenuChanged();
}

bool KSMainPlayer::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange && parentWidget() != m_parentView) {
        if (m_parentView) m_parentView->removeEventFilter(this);
        m_parentView = parentWidget();
        if (m_parentView) {
            m_parentView->installEventFilter(this);
            setGeometry(m_parentView->rect());
        }
    }
    return QWidget::event(event);
}

bool KSMainPlayer::eventFilter(QObject* watched, QEvent* event) {
    // The object resizes with its parent in both directions.
    if (watched == m_parentView && event->type() == QEvent::Resize) setGeometry(m_parentView->rect());
    return QWidget::eventFilter(watched, event);
}

void KSMainPlayer::setURL(const char* url, const char* subtitle, int musicMode) {
    m_src = KSSource();
    m_src.url = url ? url : "";
    if (subtitle) {
        m_src.subtitle = subtitle;
        m_src.hasSubtitle = true;
    }
    m_isMusic = musicMode;
}

void KSMainPlayer::preopenFile(const char* path) {
    ks_preopen_cancel(m_preopen.exchange(ks_preopen_start(path)));
}

void KSMainPlayer::setResource(const char* resource, int64_t length, const char* user, const char* password,
                               int encoding, const char* subtitle, int subLength, int music, KSNetDrive* netDrive) {
    m_isNetwork = 1;
    m_netDrive = netDrive;
    setURL(resource, subtitle, music);
    m_src.srcLength = length;
    m_src.subLength = subLength;
    m_src.ftpEncoding = encoding;
    std::snprintf(m_src.password, sizeof m_src.password, "%s", password ? password : "");
    std::snprintf(m_src.username, sizeof m_src.username, "%s", user ? user : "");
    if (m_src.url.rfind("ftp:", 0) == 0 && ksPlayerServices().init_ftp) {
        const QUrl u(QString::fromStdString(m_src.url));
        // An address given whole (on the command line, say) carries its own login.
        if (!m_src.username[0] && !u.userName().isEmpty()) {
            std::snprintf(m_src.username, sizeof m_src.username, "%s", u.userName().toUtf8().constData());
            std::snprintf(m_src.password, sizeof m_src.password, "%s", u.password().toUtf8().constData());
        }
        const std::string host = u.host().left(256).toStdString();
        const std::string path = u.path(QUrl::FullyDecoded).left(4096).toStdString();
        const int passive = m_netDrive ? m_netDrive->getPassive() : 1;
        // Made by the open, off the main thread: without a known length the reader asks the server first, which a
        // server that never answers holds for as long as its time-out.
        m_makeFtp = [init = ksPlayerServices().init_ftp, host, port = u.port(21), user = std::string(m_src.username),
                     password = std::string(m_src.password), path, length, passive, encoding] {
            return init(host.c_str(), port, user.c_str(), password.c_str(), path.c_str(), length, passive, encoding);
        };
    }
}

void KSMainPlayer::setAudioBoost(float v) {
    m_audioBoost = v;
    // The renderer reads the runtime record on every buffer; an open file hears the change at once.
    if (m_decoder.load()) GetGlobalValue()->audioBoost = static_cast<int>(v);
}

void KSMainPlayer::setAudioDelay(float v) {
    m_audioDelay = v;
    if (ks_decoder_ctx* ctx = m_decoder.load()) ks_set_audio_delay(ctx, v);
}

void KSMainPlayer::loadFileState() {
    if (m_src.url.empty()) return;
    FileInfo* info = CreateFileInfoWithLock(m_src.url.c_str(), m_isBrowserPlay ? 1 : 0);
    if (!info) return;
    m_initialPlaybackTime = info->playPosition > 0 ? info->playPosition : 0;
    m_audioIndex = std::max(info->audioIndex, 0);
    m_sub1Index = info->sub1index;
    m_sub2Index = info->sub2index;
    m_sub1Delay = info->sub1delay;
    m_sub2Delay = info->sub2delay;
    m_audioDelay = info->audioDelay;
    m_audioBoost = info->audioBoost >= 1 ? info->audioBoost : 1.0f;
    GlobalValue* g = GetGlobalValue();
    for (int i = 0; i < 8; ++i)
        g->colorValues[i] = info->colorEffect[i];
    g->colorEnabled = info->useColorEffect;
    m_isColorEnabled = info->useColorEffect;
    ReleaseFileInfoWithUnlock();
}

void KSMainPlayer::setModeQuickTime(int quicktime, int hybrid, int autoMode) {
    endSoundCatchUp();
    showLoadingImage();
    m_isQuicktime = quicktime;
    m_isHybrid = hybrid;
    m_isAuto = autoMode;
    showIndicator();
    joinOpenThread();
    releaseDisplayLink();
    dropHwView();
    dropSwView();
    m_openDone = false;
    m_openThread = std::thread([this] {
        openDecoderThread();
        m_openDone = true;
    });
}

float KSMainPlayer::duration() {
    if (m_hwView) return m_hwView->duration();
    if (ks_decoder_ctx* ctx = m_decoder.load()) return ctx->duration.load();
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Loading feedback

void KSMainPlayer::showLoadingImage() {
    if (m_loadingImg) return;
    auto* img = new QLabel(this);
    img->setObjectName("loadingImage");
    QPixmap pm(":/images/now_loading_ksplogo.png");
    if (!pm.isNull()) img->setPixmap(pm);
    img->setAlignment(Qt::AlignCenter);
    // The image's own size, not the object's: its fade draws it through an opacity effect, which renders the whole
    // widget into a pixmap on every frame (a label over a whole window held a frame of the open for tens of ms).
    img->resize(pm.isNull() ? QSize(0, 0) : pm.deviceIndependentSize().toSize());
    m_loadingImg = img;
    placeLoadingImage();
    img->show();
}

void KSMainPlayer::placeLoadingImage() {
    if (m_loadingImg) m_loadingImg->move(rect().center() - m_loadingImg->rect().center());
}

void KSMainPlayer::removeLoadingImage() {
    if (!m_loadingImg) return;
    QWidget* img = m_loadingImg;
    m_loadingImg = nullptr;
    QPointer<QWidget> guard(img);
    platform::animate(
        0.5, [img] { platform::setAlpha(img, 0); },
        [guard](bool) {
            if (guard) guard->deleteLater();
        });
}

void KSMainPlayer::showIndicator() {
    if (m_indicator) return;
    auto* ind = new QLabel(this);
    ind->setObjectName("activityIndicator");
    ind->setText(QStringLiteral("…"));
    ind->setStyleSheet("color: white; font-size: 28px; background: transparent;");
    ind->setAlignment(Qt::AlignCenter);
    ind->setGeometry(width() / 2 - 20, height() / 2 - 20, 40, 40);
    ind->show();
    ind->raise();
    m_indicator = ind;
}

void KSMainPlayer::removeIndicator() {
    removeLoadingImage();
    if (!m_indicator) return;
    m_indicator->deleteLater();
    m_indicator = nullptr;
}

// ---------------------------------------------------------------------------------------------------------------
// Opening

void KSMainPlayer::postLoadResultFailed() {
    platform::NotificationCenter::defaultCenter().post("NotificationLoadResult");
}

// The decoder side of a reset, on the open thread; the views went on the main thread before it started.
void KSMainPlayer::resetMode() {
    if (ks_decoder_ctx* ctx = m_decoder.load()) {
        m_audioThreadRunning = false;
        ks_should_release_decoder(ctx);
    }
    stopAudioThread();
    releaseHls();
    if (ks_decoder_ctx* ctx = m_decoder.exchange(nullptr)) ks_release_decoder(ctx);
}

bool KSMainPlayer::openSource(std::string* failure) {
    std::string path = m_src.url;
    void* handle = nullptr;
    std::string fileUrl; // opened by the network-file layer
    bool escaped = false;
    if (m_netDrive) {
        const QString name = QString::fromStdString(m_src.url);
        if (m_netDrive->isDLNA()) {
            path = m_netDrive->getUTI(name).toStdString();
        } else if (m_netDrive->getType() == "DROPBOX") {
            while (m_netDrive->countRequestURL() > 0 && !m_closed.load())
                sleepMs(10);
            path = m_netDrive->getUTI(name).toStdString();
        } else if (m_netDrive->getType() == "GOOGLEDRIVE") {
            fileUrl = m_netDrive->getDownloadURL(name).toStdString();
            path = "[google]";
        }
    }
    std::function<void*()> makeFtp;
    if (fileUrl.empty() && path == m_src.url) {
        if (m_src.url.rfind("ftp:", 0) == 0 && m_isNetwork) {
            makeFtp = std::move(m_makeFtp);
            m_makeFtp = nullptr;
        } else if (m_isNetwork && isNetworkFileURL(m_src.url) && ksPlayerServices().ksn_fopen_) {
            // FFmpeg cannot read these schemes itself: the network-file layer serves them on the core's custom
            // input, as it serves cloud downloads.
            fileUrl = networkFileURL(m_src.url, m_src.username, m_src.password);
            path = "[google]";
        } else if (m_isNetwork) {
            escaped = true;
            path = QUrl::fromUserInput(QString::fromStdString(m_src.url)).toEncoded().toStdString();
        }
    }
    // The open owns the reader from here, whether it succeeds or not.
    ks_decoder_ctx* ctx =
        openAbandonable(path, handle, fileUrl, std::move(makeFtp), m_preopen.exchange(nullptr), m_abortOpen);
    if (!ctx) {
        if (failure) *failure = "open";
        return false;
    }
    if (escaped) std::snprintf(ctx->path, sizeof ctx->path, "%s", m_src.url.c_str());
    m_decoder = ctx;
    return true;
}

bool KSMainPlayer::systemPlayerDecodesInHardware(ks_decoder_ctx* ctx) {
    const auto& hook = ksPlayerServices().hasHardwareDecoder;
    if (!hook) return true;
    AVFormatContext* fc = ctx->formatContext;
    if (!fc) return false;
    for (unsigned i = 0; i < fc->nb_streams; ++i) {
        const AVCodecParameters* par = fc->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && !(fc->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return hook(avcodec_get_name(par->codec_id));
    }
    return false;
}

int KSMainPlayer::embeddedSubtitleChoice() {
    if (m_isMusic) return 0;
    const int L = m_parser ? m_parser->languageCount() : 0;
    const int s = m_sub1Index.load();
    if (s < 0) return -1;
    return s >= L ? s - L : s;
}

void KSMainPlayer::openDecoderThread() {
    m_playbackStatus = 0;
    GlobalValue* g = GetGlobalValue();
    g->isPlaying = 0;
    g->airPlayMute = 0;
    resetMode();
    QPointer<KSMainPlayer> self(this);

    if (m_isBrowserPlay) {
        prepareSystemPlayer();
        const QString url = QString::fromStdString(m_src.url);
        platform::dispatchMain([self, url] {
            if (self && !self->m_closed.load()) self->createSystemPlayerView(url, 0, self->m_browserItem);
        });
        return;
    }
    if (m_closed.load() || !openSource(nullptr)) {
        postLoadResultFailed();
        return;
    }
    ks_decoder_ctx* ctx = m_decoder.load();
    if (m_isHybrid) m_isHybrid = ks_hybrid_decode_available(ctx);
    if (m_isQuicktime && !ks_quicktime_decode_available(ctx)) m_isQuicktime = 0;
    const bool hasStreams = ctx->streamCount[KS_AUDIO].load() > 0 || ctx->streamCount[KS_VIDEO].load() > 0;
    if (!hasStreams || !(ctx->duration.load() > 0) || m_closed.load()) {
        postLoadResultFailed();
        return;
    }
    if (m_isNetwork && m_isQuicktime) {
        m_isQuicktime = 0;
        m_isHybrid = 1;
    }
    if (m_isMusic) m_isQuicktime = m_isHybrid = 0;
    if (m_isHybrid && m_isAuto && std::strcmp(ctx->formatContext->iformat->name, "mpegts") == 0) m_isHybrid = 0;
    // The automatic mode hands the picture to the system player for its hardware decoding; where it has none for
    // this codec it would decode in software too, slower than the core, so the core plays the file.
    if ((m_isHybrid || m_isQuicktime) && m_isAuto && !systemPlayerDecodesInHardware(ctx))
        m_isHybrid = m_isQuicktime = 0;

    if (!m_isMusic) {
        loadSubtitle();
        platform::dispatchMain([self] {
            if (!self || self->m_closed.load()) return;
            const int L = self->m_parser ? self->m_parser->languageCount() : 0;
            if (self->m_sub1Index.load() >= 0) self->allocCaptionView(0);
            if (self->m_sub2Index.load() >= 0 && self->m_sub2Index.load() < L) self->allocCaptionView(1);
        });
    }
    m_subtitleChoice = embeddedSubtitleChoice();

    bool startThreads = !m_isHybrid;
    const bool hasSubtitles = m_parser || ctx->streamCount[KS_SUBTITLE].load() > 0;
    if (m_isQuicktime && ksPlayerServices().isPictureInPictureSupported &&
        ksPlayerServices().isPictureInPictureSupported() && hasSubtitles) {
        m_isQuicktime = 0;
        m_isHybrid = 1;
        startThreads = false;
    }
    // A music file's cover picture is not played: nothing would take its frame, and the file would never end.
    ks_select_stream(ctx, (m_isQuicktime || m_isMusic) ? -1 : 0, m_audioIndex, m_subtitleChoice);
    holdClockBeforeStart();
    ks_prepare(ctx, m_isHybrid, startThreads ? 1 : 0);
    g->audioBoost = static_cast<int>(m_audioBoost);
    ks_set_audio_delay(ctx, m_audioDelay);
    if (ksPlayerServices().setDTS) {
        AVCodecContext* ac = ctx->codecContext[KS_AUDIO];
        ksPlayerServices().setDTS(ac && ac->codec_id == AV_CODEC_ID_DTS);
    }
    if (!m_ar && ctx->outSampleRate.load() > 0) m_ar = ar_init(ctx->outSampleRate.load(), 2, ctx, m_isMusic);

    if (!m_isHybrid && !m_isQuicktime) {
        platform::dispatchMain([self] {
            if (self && !self->m_closed.load()) self->afterOpenDecoder();
        });
        return;
    }
    if (!startThreads) startAudioThread();
    if (m_isHybrid) {
        if (!startHybridStream(ctx)) return;
        prepareSystemPlayer();
        platform::dispatchMain([self] {
            if (self && !self->m_closed.load()) self->createSystemPlayerView(hybridStreamURL(), 1, QVariant());
        });
        return;
    }
    prepareSystemPlayer();
    const QString fileUrl = systemPlayerURL(m_src.url);
    platform::dispatchMain([self, fileUrl] {
        if (self && !self->m_closed.load()) self->createSystemPlayerView(fileUrl, 0, QVariant());
    });
}

bool KSMainPlayer::startHybridStream(ks_decoder_ctx* ctx) {
    const int rc = ksPlayerServices().initsocket ? ksPlayerServices().initsocket("a.m3u8", m_ftp, ctx) : -1;
    if (rc == 0) return true;
    releaseHls();
    postLoadResultFailed();
    return false;
}

void KSMainPlayer::prepareSystemPlayer() {
    if (ksPlayerServices().prepareSystemPlayer) ksPlayerServices().prepareSystemPlayer();
}

void KSMainPlayer::createSystemPlayerView(const QString& url, int hybrid, const QVariant& item) {
    KSSystemPlayerView* view =
        ksPlayerServices().createSystemPlayer ? ksPlayerServices().createSystemPlayer(this) : nullptr;
    if (!view) {
        // No system player here: report the failure, which reopens the file in software mode.
        postLoadResultFailed();
        return;
    }
    m_hwView.reset(view);
    view->setFlip(flipSetting().horizontal, flipSetting().vertical);
    if (QWidget* w = view->view()) {
        w->setParent(this);
        w->setGeometry(rect());
        w->lower();
        w->show();
    }
    view->enableColorControl(m_isColorEnabled && UIDeviceHardware::performance() > 2);
    // The loopback stream's pipeline starts a seek at the key picture that opens the position's segment, but
    // reports the position asked for while it shows the pictures before it late: opened at a kept position, its
    // seek goes to the key picture, as the software start does, and the sound starts there with it. (Reopened in
    // another mode or on a return from the background, it goes on where it was.)
    double start = m_initialPlaybackTime;
    if (hybrid && m_resumeAtKeyPicture && start > 0 && ksPlayerServices().hlsSegmentStart)
        start = ksPlayerServices().hlsSegmentStart(start);
    view->setInitialPlaybackTime(static_cast<float>(start));
    view->setIsBrowserPlay(m_isBrowserPlay);
    view->setURL(url, hybrid, item);
}

void KSMainPlayer::startAudioThread() {
    if (m_audioThread.joinable()) return;
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!ctx) return;
    m_audioThreadRunning = true;
    ctx->audioRunning = 1;
    ctx->audioExited = 0;
    m_audioThread = std::thread([this, ctx] {
        decode_audio_thread(ctx);
        ctx->audioRunning = 0;
        m_audioThreadRunning = false;
    });
}

void KSMainPlayer::stopAudioThread() {
    if (!m_audioThread.joinable()) return;
    if (ks_decoder_ctx* ctx = m_decoder.load()) {
        ctx->audioRunning = 0;
        ks_wake(ctx); // a paused loop sleeps until woken
    }
    m_audioThread.join();
}

void KSMainPlayer::releaseHls() {
    if (ksPlayerServices().releasesocket) ksPlayerServices().releasesocket();
}

void KSMainPlayer::dropHwView() {
    m_pictureRate = -1;
    ++m_pictureRateRound;
    if (m_ar) m_ar->pictureSpeedUntil = 0;
    if (!m_hwView) return;
    m_hwView->enableColorControl(false);
    m_hwView->closeHwView();
    if (QWidget* w = m_hwView->view()) w->hide();
    m_hwView.reset();
}

void KSMainPlayer::dropSwView() {
    if (!m_swView) return;
    delete m_swView;
    m_swView = nullptr;
}

void KSMainPlayer::initSwView() {
    if (m_swView) return;
    m_swView = new RenderView(this);
    m_swView->setObjectName("renderView");
    m_swView->initRenderer();
    m_swView->setGeometry(rect());
    m_swView->lower();
    m_swView->show();
    m_swView->setFlip(flipSetting().horizontal, flipSetting().vertical);
    // The display link's ticks follow the pictures that reach the screen, and the frame loop learns how long a
    // picture takes from its choice to the screen.
    connect(m_swView, &RenderView::presented, this, [this] {
        if (m_link) m_link->presented();
        if (m_presentStartedAt > 0) {
            const double latency = std::clamp(platform::DisplayLink::now() - m_presentStartedAt, 0.0, 0.1);
            m_presentLatency = m_presentLatency * 0.8 + latency * 0.2;
            m_presentStartedAt = 0;
        }
    });
}

void KSMainPlayer::afterOpenDecoder() {
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!ctx) return;
    GlobalValue* g = GetGlobalValue();
    if (!m_isMusic) {
        g->videoWidth = ctx->width.load();
        g->videoHeight = ctx->height.load();
        g->videoAspect = pictureAspect(ctx);
        if (ctx->selectedStream[KS_VIDEO].load() >= 0) initSwView();
    }
    ready([this] {
        setScalingMode();
        removeIndicator();
        emit opened(true);
        if (m_parent) m_parent->afterLoading(true);
        if (m_swView) {
            QPointer<RenderView> sw(m_swView);
            platform::performAfter(this, 1.0, [sw] {
                if (sw) sw->layoutSubviews();
            });
        }
    });
}

void KSMainPlayer::afterSetURL(const QVariant& result) {
    const bool ok = result.isValid() && result.toString() == "1";
    if (ok) {
        ready([this] {
            if (ks_system_version() >= 6) colorEnabled(m_isColorEnabled);
            if (m_hwView) {
                QSize d = m_hwView->getDimension();
                // The system player learns the size from its first picture, which a loopback stream has not sent
                // yet when it is ready: the file's own size is the decoder's.
                if (ks_decoder_ctx* ctx = m_decoder.load(); ctx && ctx->width.load() > 0 && ctx->height.load() > 0)
                    d = QSize(ctx->width.load(), ctx->height.load());
                GetGlobalValue()->videoWidth = d.width();
                GetGlobalValue()->videoHeight = d.height();
            }
            removeIndicator();
            emit opened(true);
            if (m_parent) m_parent->afterLoading(true);
        });
        return;
    }
    if (m_decoder.load() && (m_isHybrid || m_isQuicktime)) {
        m_isHybrid = m_isQuicktime = 0;
        QPointer<KSMainPlayer> self(this);
        platform::dispatchMain([self] {
            if (self && !self->m_closed.load()) self->decodingModeChange();
        });
        return;
    }
    removeIndicator();
    emit opened(false);
    if (m_parent) m_parent->afterLoading(false);
}

void KSMainPlayer::ready(std::function<void()> done) {
    endSoundCatchUp();
    m_readyDone = std::move(done);
    m_lastDisplayTime = -1;
    removeLoadingImage();
    captionSelectionChanged();
    ks_decoder_ctx* ctx = m_decoder.load();
    if (m_parser) m_parser->seek(m_initialPlaybackTime);
    if (m_hwView) {
        m_hwView->setCurrentPlaybackRate(get_speed_scale());
        m_hwView->pause();
        if (ctx && ctx->selectedStream[KS_AUDIO].load() >= 0) {
            // The system player carries out its start seek on this thread once it has its first picture, and only
            // then does the loopback stream send the sound from there: the sound is caught up on a thread of its
            // own, and the file is ready when it is.
            float t = m_hwView->currentPlaybackTime();
            // Resumed in hybrid mode, the sound starts with the key picture the pipeline shows, whatever position
            // it reports meanwhile.
            if (m_isHybrid && m_resumeAtKeyPicture && m_initialPlaybackTime > 0 && ksPlayerServices().hlsSegmentStart)
                t = std::min(t, static_cast<float>(ksPlayerServices().hlsSegmentStart(m_initialPlaybackTime)));
            const int round = ++m_catchUpRound;
            m_catchUpCancel = false;
            startSoundCatchUp(t, round, platform::DisplayLink::now() + 3);
            return;
        }
    } else if (ctx) {
        set_base_time_elasped(m_initialPlaybackTime - 10);
        // The seek to the start position and the waits for the first pictures and the sound run on a thread of
        // their own, so the window goes on answering while a large picture decodes; the file is made ready on this
        // thread when they are over. The first picture is shown as soon as it is decoded: the queue fills behind it
        // while the file waits to be played. The sound primes the device's three quarter-second buffers at the
        // current speed (and the tempo processor holds some back): a buffer that finds the ring short would play
        // silence and put the sound behind the picture from the first second.
        const float primeSeconds = std::max(1.0f, 0.75f * std::min(get_speed_scale(), 4.0f) + 0.25f);
        const int round = ++m_catchUpRound;
        m_catchUpCancel = false;
        QPointer<KSMainPlayer> self(this);
        const float start = m_initialPlaybackTime;
        const bool music = m_isMusic != 0;
        // Playing begins with the pictures of its first 0.6 s queued (at least 15), not just the one on screen: the
        // video thread, paused meanwhile, takes a lead of under half a second when it resumes for being behind and
        // passes over the pictures no other depends on (every other one, for the second it takes to get ahead).
        const int startPictures =
            music ? 0 : std::max(15, static_cast<int>(std::ceil(0.6 * std::min(ks_get_fps(ctx), 120.0))));
        m_catchUpThread = std::thread([this, self, ctx, round, start, music, primeSeconds, startPictures] {
            // Opened (or rewound for a new mode), the core reads from the start of the file: a seek there would
            // only fetch a network file again.
            if (start > 0) ks_seek(ctx, 1, start);
            if (!m_catchUpCancel.load()) ks_resume(ctx);
            if (!music && !m_catchUpCancel.load()) {
                waitFirstPicture(ctx, 5000, &m_catchUpCancel);
                platform::dispatchMain([self, round] {
                    if (self && !self->m_closed.load() && round == self->m_catchUpRound) self->showFirstPicture();
                });
            }
            const float t = m_catchUpCancel.load() ? -1 : ks_wait_buffer(ctx, startPictures, primeSeconds, 5000);
            // The file waits paused to be played. The video thread answers a pause once the picture it decodes is
            // done, tens of milliseconds for a 4K one: it is waited for here, and the pause on the main thread finds
            // the threads stopped.
            if (!m_catchUpCancel.load()) ks_pause(ctx);
            platform::dispatchMain([self, round, t] {
                if (!self || self->m_closed.load() || round != self->m_catchUpRound) return;
                if (self->m_catchUpThread.joinable()) self->m_catchUpThread.join();
                self->softwareBuffered(t);
            });
        });
        return;
    }
    finishReady();
}

void KSMainPlayer::startSoundCatchUp(float t, int round, double giveUpAt) {
    // In hybrid mode the loopback stream sends the sound of each segment the pipeline fetches, and the pipeline
    // fetches the first segments again while it makes its first picture: sound caught up before its start seek has
    // landed was replaced by the file's first seconds. The catch-up waits for it (a few tens of milliseconds; a
    // bound that ends the wait is a fault, and says so).
    if (m_isHybrid && m_hwView && !m_hwView->seekSettled()) {
        if (platform::DisplayLink::now() < giveUpAt) {
            QPointer<KSMainPlayer> self(this);
            platform::performAfter(this, 0.02, [self, t, round, giveUpAt] {
                if (self && !self->m_closed.load() && round == self->m_catchUpRound)
                    self->startSoundCatchUp(t, round, giveUpAt);
            });
            return;
        }
        std::fprintf(stderr,
                     "player: gave up waiting for the system player's start seek; the sound is caught up without it\n");
    }
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!ctx) return;
    QPointer<KSMainPlayer> self(this);
    const bool hybrid = m_isHybrid != 0;
    m_catchUpThread = std::thread([this, self, ctx, t, round, hybrid] {
        const bool caughtUp = catchUpSound(ctx, t, hybrid);
        platform::dispatchMain([self, t, round, caughtUp] {
            if (!self || self->m_closed.load() || round != self->m_catchUpRound) return;
            if (self->m_catchUpThread.joinable()) self->m_catchUpThread.join();
            self->soundCaughtUp(t, caughtUp, round, platform::DisplayLink::now() + 2);
        });
    });
}

void KSMainPlayer::showFirstPicture() {
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!m_swView || !headPicture(ctx)) return;
    // Placed before it is drawn: the picture appears where it stays.
    m_swView->setFormat(ctx->width.load(), ctx->height.load(), ctx->pitch.load(), pictureAspect(ctx));
    setScalingMode();
    drawHeadPicture();
}

void KSMainPlayer::softwareBuffered(float t) {
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!ctx) return;
    ar_prepare(m_ar, 0);
    if (m_swView) m_swView->setFormat(ctx->width.load(), ctx->height.load(), ctx->pitch.load(), pictureAspect(ctx));
    if (t < 0) t = m_initialPlaybackTime;
    set_base_time_elasped(t);
    m_currentPlaybackTime = t;
    pause();
    finishReady();
}

void KSMainPlayer::soundCaughtUp(float t, bool caughtUp, int round, double giveUpAt) {
    // Ready means paused at the start position: a play given while the system player still seeks there would
    // carry its seek into a playing pipeline. Its seek normally brings its picture before the sound is there.
    if (m_hwView && !m_hwView->seekSettled()) {
        if (platform::DisplayLink::now() < giveUpAt) {
            QPointer<KSMainPlayer> self(this);
            platform::performAfter(this, 0.02, [self, t, caughtUp, round, giveUpAt] {
                if (self && !self->m_closed.load() && round == self->m_catchUpRound)
                    self->soundCaughtUp(t, caughtUp, round, giveUpAt);
            });
            return;
        }
        std::fprintf(stderr,
                     "player: gave up waiting for the system player's start seek; the file is made ready without it\n");
    }
    // A seek given while a starved pipeline still makes its first picture can be lost without a word: given again,
    // it is carried out once the file plays.
    if (m_hwView && !m_hwView->seekSettled() && t > 0) m_hwView->setCurrentPlaybackTime(t);
    ks_decoder_ctx* ctx = m_decoder.load();
    set_base_time_elasped(t);
    ks_stream_queue* ring = ctx ? ctx->pcmRing.load() : nullptr;
    const bool silence = !caughtUp || !ring || ks_stream_buffered_time(ring) < 1.0f ||
                         (ks_system_version() < 5.01f && t == 0 && m_initialPlaybackTime > 10 && m_isHybrid);
    ar_prepare(m_ar, silence ? 1 : 0);
    finishReady();
}

void KSMainPlayer::finishReady() {
    // In hybrid mode only: the system player's pipeline there starts from the loopback stream, and its picture began
    // to move up to 0.2 s after the sound. A local file's pipeline starts at once (the sound came 31-74 ms after its
    // picture, and the wait put it 20 ms further behind).
    m_firstPlay = m_hwView && m_isHybrid;
    m_soundBeforePicture = false;
    ks_decoder_ctx* ctx = m_decoder.load();
    m_pictureWaitsForSound = m_hwView && m_ar && !m_isMusic && ctx && ctx->selectedStream[KS_AUDIO].load() >= 0;
    m_pictureStartPending = false;
    ++m_pictureStartRound;
    if (!GetGlobalValue()->inBackground.load()) createDisplayLink();
    if (m_hwView) m_hwView->setScalingMode(m_fillMode);
    flipOptionChanged();
    if (auto done = std::exchange(m_readyDone, {})) done();
}

bool KSMainPlayer::catchUpSound(ks_decoder_ctx* ctx, float t, bool hybrid) {
    using clock = std::chrono::steady_clock;
    bool caughtUp = true;
    if (hybrid) {
        // The loopback stream may not have sent the sound of t yet: the system player asks for the segments there
        // once its start seek has run. Each try takes what came; one that falls short leaves the core paused and
        // the sound before t consumed, so the core is let go on to decode what comes next.
        const auto deadline = clock::now() + std::chrono::seconds(3);
        ks_stream_queue* ring = ctx->pcmRing.load();
        // The ring's times carry the core's audio delay: the sound of t lies that much before it.
        const float at = t - static_cast<float>(coreSoundAllowance(ctx));
        for (;;) {
            caughtUp = ks_skip_audio_stream(ctx, at) != 0;
            // A ring whose time is not known yet (nothing decoded since the stream started or jumped) counts as
            // there without being there.
            if (caughtUp && ring && ks_get_stream_time(ring) < at - 0.75f) caughtUp = false;
            if (caughtUp || m_catchUpCancel.load() || !ring) break;
            if (clock::now() >= deadline) {
                std::fprintf(stderr,
                             "player: gave up waiting for the sound of the system player's start; it starts silent\n");
                break;
            }
            if (ks_get_stream_time(ring) > at + 0.75f) break; // the sound starts after t: silence until it comes
            ks_resume(ctx);
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            ks_wait_for(ctx, static_cast<int>(std::max<int64_t>(left.count(), 1)), [&] {
                return m_catchUpCancel.load() || (ks_get_stream_time(ring) >= 0 && ks_stream_read_available(ring) > 0);
            });
        }
    } else if (t > 0) {
        // At the start the core reads from the start of the file already (opened, or rewound for a new mode): a seek
        // to 0 there started an AAC track's sound 21 ms in, and what came before was never heard.
        ks_seek_audio(ctx, 1, t);
    }
    // The sound there is as good as it gets: a wait for more only helps a catch-up that got there.
    if (caughtUp && !m_catchUpCancel.load()) ks_wait_buffer(ctx, 0, 1.0f, 3000);
    return caughtUp;
}

void KSMainPlayer::endSoundCatchUp() {
    ++m_catchUpRound;
    if (!m_catchUpThread.joinable()) return;
    m_catchUpCancel = true;
    ks_decoder_ctx* ctx = m_decoder.load();
    if (ctx) {
        ctx->abortWait = 1;
        ks_wake(ctx);
    }
    m_catchUpThread.join();
    if (ctx) ctx->abortWait = 0;
    m_readyDone = {};
}

void KSMainPlayer::decodingModeChanged(int quicktime, int hybrid) {
    endSoundCatchUp();
    m_playbackStatus = 0;
    applyAskedRate(); // the new mode starts at the speed asked for
    GetGlobalValue()->isPlaying = 0;
    showIndicator();
    m_initialPlaybackTime = currentPlaybackTime();
    m_resumeAtKeyPicture = false; // the new mode goes on where the last one was
    releaseDisplayLink();
    dropHwView();
    dropSwView();
    if (!m_decoder.load()) {
        releaseHls();
        return;
    }
    // The core stops and starts again on the open thread: it waits there for its threads and reads the file again.
    joinOpenThread();
    m_switchingMode = true;
    m_openDone = false;
    m_openThread = std::thread([this, quicktime, hybrid] {
        switchDecodingMode(quicktime, hybrid);
        m_switchingMode = false;
        m_openDone = true;
    });
}

// The core's audio delay holds a fixed allowance (0.15 s with a picture) besides the user's, and the ring's sound is
// dated by it: the allowance, this, added to the time of the sound being heard gives the media time it belongs to,
// and the sound of a media time lies in the ring that much before it.
double KSMainPlayer::coreSoundAllowance(const ks_decoder_ctx* ctx) const {
    return ctx ? m_audioDelay - ctx->audioDelay.load() : 0;
}

// The video thread decodes from the moment the core is prepared, and chooses what it may pass over by how far each
// picture lies ahead of the master clock. Until playing begins the clock stands well before the start: left where
// the last file or mode had it (or never set), it would lie past the start, and the thread would pass over the
// pictures no other depends on from its sixteenth packet on, as if the start were late.
void KSMainPlayer::holdClockBeforeStart() {
    if (!m_isHybrid && !m_isQuicktime) set_base_time_elasped(m_initialPlaybackTime - 10);
}

void KSMainPlayer::switchDecodingMode(int quicktime, int hybrid) {
    releaseHls();
    ks_decoder_ctx* ctx = m_decoder.load();
    m_audioThreadRunning = false;
    stopAudioThread();
    ks_unprepare(ctx);
    m_isQuicktime = quicktime;
    m_isHybrid = hybrid && ks_hybrid_decode_available(ctx);
    bool startThreads = true;
    if (m_isNetwork && m_isQuicktime) {
        m_isQuicktime = 0;
        m_isHybrid = 1;
    }
    startThreads = !m_isHybrid;
    const bool hasSubtitles = m_parser || ctx->streamCount[KS_SUBTITLE].load() > 0;
    if (m_isQuicktime && ksPlayerServices().isPictureInPictureSupported &&
        ksPlayerServices().isPictureInPictureSupported() && hasSubtitles) {
        m_isQuicktime = 0;
        m_isHybrid = 1;
        startThreads = false;
    }
    ks_seek_input(ctx, 0, AVSEEK_FLAG_BACKWARD);
    m_subtitleChoice = embeddedSubtitleChoice();
    // A music file's cover picture is not played: nothing would take its frame, and the file would never end.
    ks_select_stream(ctx, (m_isQuicktime || m_isMusic) ? -1 : 0, m_audioIndex, m_subtitleChoice);
    holdClockBeforeStart();
    ks_prepare(ctx, m_isHybrid, startThreads ? 1 : 0);
    // The audio delay's correction depends on whether a video stream is selected, which the new mode may change.
    ks_set_audio_delay(ctx, m_audioDelay);
    if (m_ar)
        m_ar->music = m_isMusic;
    else if (ctx->outSampleRate.load() > 0)
        m_ar = ar_init(ctx->outSampleRate.load(), 2, ctx, m_isMusic);
    QPointer<KSMainPlayer> self(this);
    if (!m_isHybrid && !m_isQuicktime) {
        platform::dispatchMain([self] {
            if (self && !self->m_closed.load()) self->afterOpenDecoder();
        });
        return;
    }
    if (!startThreads) startAudioThread();
    QString url;
    if (m_isHybrid) {
        if (!startHybridStream(ctx)) return;
        url = hybridStreamURL();
    } else {
        url = systemPlayerURL(m_src.url);
    }
    prepareSystemPlayer();
    const int isHybrid = m_isHybrid;
    platform::dispatchMain([self, url, isHybrid] {
        if (!self || self->m_closed.load()) return;
        self->createSystemPlayerView(url, isHybrid, QVariant());
        if (self->m_hwView) self->m_hwView->setCurrentPlaybackRate(get_speed_scale());
    });
}

void KSMainPlayer::decodingModeChange() {
    showLoadingImage();
    decodingModeChanged(m_isQuicktime, m_isHybrid);
}

// ---------------------------------------------------------------------------------------------------------------
// Running: pause, resume, speed, position

void KSMainPlayer::drawHeadPicture() {
    ks_decoder_ctx* ctx = m_decoder.load();
    ks_picture* pic = headPicture(ctx);
    if (!pic || !m_swView) return;
    m_swView->setFormat(ctx->width.load(), ctx->height.load(), ctx->pitch.load(), pictureAspect(ctx));
    m_swView->updateTexture(pic);
    m_swView->render();
    if (pictureShown) pictureShown(pic, ctx->pitch.load(), ctx->height.load());
}

void KSMainPlayer::pause() {
    settlePictureRate();
    if (m_hwView) m_hwView->pause();
    // A picture still waiting for the sound to start waits again at the next play.
    if (std::exchange(m_pictureStartPending, false)) {
        ++m_pictureStartRound;
        ar_when_taking(m_ar, {});
        m_pictureWaitsForSound = true;
    }
    // A source that broke off (everything that arrived has played, then the read failed): the clock ran on while
    // nothing came, and the file keeps its place where its pictures and sound ended.
    const double reached =
        m_playbackStatus.load() && ks_read_error(m_decoder.load()) ? mediaReached(platform::DisplayLink::now()) : -1;
    if (m_playbackStatus.load()) m_currentPlaybackTime = static_cast<float>(get_elasped_scaled_time());
    holdAt(reached);
    // Noise up to the end of a server's data is told where the data ends: the file keeps its place where the noise
    // began, where its pictures and sound ended.
    holdAt(ks_garbled_from(m_decoder.load()));
    ar_pause(m_ar);
    m_playbackStatus = 0;
    // A speed still waiting for the steps to end is taken now; paused, it reaches the pipeline with the next play.
    applyAskedRate();
    GlobalValue* g = GetGlobalValue();
    g->isPlaying = 0;
    ks_decoder_ctx* ctx = m_decoder.load();
    if (ctx && !g->inBackground.load()) {
        ks_pause(ctx);
        // The picture left on screen is the head of the queue, normally the next one due. After a seek or a resume
        // the first picture can lie well after the first sound the position was taken from (a clip resumed at
        // 10.69 s showed its picture of 11.02 s): the paused position is then the picture's, so that what shows
        // and what the position says agree, and playing goes on from there.
        const ks_picture* head = m_hwView || m_isPreviewMode.load() ? nullptr : headPicture(ctx);
        const float ahead = head ? head->time - m_currentPlaybackTime.load() : 0;
        if (ahead > kPausedPictureLead && ahead < 2) {
            m_currentPlaybackTime = head->time;
            set_base_time_elasped(head->time);
        }
        drawHeadPicture();
    }
    if (m_isNetwork && GetSettingValue()->useMultitasking) g->netPlaybackInBackground = 0;
    updateDisplayLinkPause();
    QPointer<KSMainPlayer> self(this);
    platform::dispatchMain([self] {
        if (self) self->idleTimerDisable(false);
    });
}

void KSMainPlayer::resume() {
    m_atEnd = false;
    GlobalValue* g = GetGlobalValue();
    if (!g->inBackground.load()) createDisplayLink();
    m_playbackStatus = 1;
    g->isPlaying = 1;
    updateDisplayLinkPause();
    const float t = m_currentPlaybackTime.load();
    set_base_time_elasped(t);
    set_boost_time(0);
    ks_resume(m_decoder.load());
    if (m_ar && !m_hwView && !m_isMusic && !m_ar->playing.load()) {
        m_soundWaitAt = t;
        m_soundWaitUntil = platform::DisplayLink::now() + kSoundStartBound;
    }
    // The system player's picture stands still until its pipeline plays (and a rate seek made at this play has
    // run): at the first play in hybrid mode, and after a change of the speed while paused, the sound starts with
    // the picture.
    const bool firstPlay = m_firstPlay.exchange(false);
    const bool rateSeek = m_rateChangedPaused.exchange(false);
    if (m_hwView && m_ar && !m_isMusic && (rateSeek || firstPlay)) {
        holdSoundForRateSeek();
        m_soundBeforePicture = firstPlay && !rateSeek && m_pictureWaitsForSound;
    }
    ar_play(m_ar, t);
    m_soundRestartedAt = platform::DisplayLink::now();
    if (std::exchange(m_pictureWaitsForSound, false))
        startPictureWithSound();
    else if (m_hwView)
        m_hwView->play();
    postLoadStatus(4);
    postLoadStatus(2);
    if (m_isNetwork && GetSettingValue()->useMultitasking) g->netPlaybackInBackground = 1;
    if (g->inBackground.load() && !g->pipActive.load()) backgroundEntered();
}

void KSMainPlayer::startPictureWithSound() {
    const int round = ++m_pictureStartRound;
    m_pictureStartPending = true;
    // The sound held for the picture waits for it from its play on, not from now.
    if (m_ar->waitForPicture.load()) m_rateSeekUntil = std::numeric_limits<double>::infinity();
    QPointer<KSMainPlayer> self(this);
    const double asked = platform::DisplayLink::now();
    auto start = [self, round, asked](bool taken) {
        if (!self || self->m_closed.load() || round != self->m_pictureStartRound) return;
        if (taken && std::exchange(self->m_soundBeforePicture, false) && self->m_ar &&
            self->m_ar->waitForPicture.load()) {
            self->releaseSoundAfterRateSeek(self->coreSoundAllowance(self->m_decoder.load()),
                                            self->m_hwView ? self->m_hwView->currentPlaybackTime() : NAN);
            self->startPictureWithSound();
            return;
        }
        ++self->m_pictureStartRound;
        self->m_pictureStartPending = false;
        if (std::getenv("KESTREL_AUDIO_DEBUG"))
            std::fprintf(stderr, "audio: the picture plays %.3f s after the play, with the sound\n",
                         platform::DisplayLink::now() - asked);
        if (!taken)
            std::fprintf(stderr, "player: the sound device took no sound within %.0f s; the picture plays without it\n",
                         kSoundStartBound);
        self->playPicture();
    };
    ar_when_taking(m_ar, [start] { platform::dispatchMain([start] { start(true); }); });
    platform::performAfter(this, kSoundStartBound, [start] { start(false); });
}

void KSMainPlayer::playPicture() {
    if (!m_hwView || !m_playbackStatus.load()) return;
    if (m_ar && m_ar->waitForPicture.load()) {
        m_rateSeekFrom = -1;
        m_rateSeekUntil = platform::DisplayLink::now() + kRateSeekBound;
    }
    m_hwView->play();
}

void KSMainPlayer::setRate(float r) {
    const float speed = std::clamp(r, 0.5f, 2.0f);
    if (m_hwView && !m_isMusic && m_playbackStatus.load()) {
        // Quick steps wait for the last, and the system player is given one change: a change it cannot take where it
        // plays is a flushing seek of its pipeline that holds its picture (0.1-0.4 s here, and the sound waits for
        // it), and with a change at each step 0.1 s apart the sound broke off between the steps.
        m_askedRate = speed;
        if (!m_rateSettle) {
            m_rateSettle = new QTimer(this);
            m_rateSettle->setSingleShot(true);
            m_rateSettle->setInterval(static_cast<int>(kRateSettle * 1000));
            connect(m_rateSettle, &QTimer::timeout, this, &KSMainPlayer::applyAskedRate);
        }
        m_rateSettle->start();
        if (m_parent) m_parent->updateSpeedLabel();
        return;
    }
    if (m_rateSettle) m_rateSettle->stop();
    m_askedRate = -1;
    applyRate(speed);
}

void KSMainPlayer::applyAskedRate() {
    if (m_rateSettle) m_rateSettle->stop();
    // Slower steps, each its own: the next seek waits for the one under way (the sound waiting for its picture).
    if (m_askedRate > 0 && m_playbackStatus.load() && m_hwView && m_ar && m_ar->waitForPicture.load()) {
        m_rateSettle->start();
        return;
    }
    const float speed = m_askedRate;
    m_askedRate = -1;
    if (speed > 0) applyRate(speed);
}

void KSMainPlayer::keepAskedRate() {
    // The speed is the program's, not the file's: the next file plays at the one asked for.
    if (m_rateSettle) m_rateSettle->stop();
    if (m_askedRate > 0) set_speed_time(m_askedRate);
    m_askedRate = -1;
}

void KSMainPlayer::applyRate(float speed) {
    settlePictureRate();
    const float before = get_speed_scale();
    const bool changed = speed != before;
    const bool playingPicture = m_hwView && !m_isMusic && m_playbackStatus.load();
    // A system player that takes the rate where it plays is given it once the sound made at the new tempo is heard.
    const bool pictureLater = changed && m_ar && playingPicture && m_hwView->rateChangesInPlace();
    if (m_hwView && !pictureLater) m_hwView->setCurrentPlaybackRate(speed);
    set_speed_time(speed);
    if (changed && m_ar) {
        // The sound queued at the old tempo is made again at the new one, so that the change is heard after the
        // device's delay. A system player that takes the rate where it plays goes on with the sound, its picture
        // taking the new rate when the new tempo is heard; one whose picture stands still in a seek of its pipeline
        // for the new rate (made now, or at the next play when paused) has the sound wait for it.
        if (playingPicture) {
            m_soundRestartedAt = platform::DisplayLink::now();
            if (pictureLater) {
                // The sound made again is held back to where the picture stands, as after a rate seek: the
                // processor starting over at the new tempo does not take up exactly where the old one stopped. Only
                // held back: the first measure after the flush may read the lead tens of milliseconds long, and a
                // skip by it passed over sound nobody had heard. (No hold is under way here: a change waits for one.)
                const double heard = releaseSoundAfterRateSeek(coreSoundAllowance(m_decoder.load()), NAN, before);
                m_pictureRate = speed;
                const int round = ++m_pictureRateRound;
                const double wait =
                    std::isnan(heard) ? 0.0 : std::clamp(heard - platform::DisplayLink::now(), 0.0, 1.0);
                if (std::getenv("KESTREL_AUDIO_DEBUG"))
                    std::fprintf(stderr, "audio: the picture takes %.2fx in %.1f ms, when the new tempo is heard\n",
                                 speed, wait * 1000);
                QPointer<KSMainPlayer> self(this);
                platform::performAfter(this, wait, [self, round] {
                    if (self && round == self->m_pictureRateRound) self->settlePictureRate();
                });
            } else if (m_hwView->rateChangeHoldsPicture()) {
                holdSoundForRateSeek();
            } else {
                releaseSoundAfterRateSeek(coreSoundAllowance(m_decoder.load()), NAN);
            }
        } else {
            if (m_hwView && !m_isMusic) m_rateChangedPaused = true;
            ar_flush(m_ar);
        }
    }
    if (m_parent) m_parent->updateSpeedLabel();
}

void KSMainPlayer::settlePictureRate() {
    const float speed = std::exchange(m_pictureRate, -1.0f);
    if (speed <= 0) return;
    ++m_pictureRateRound;
    if (m_ar) m_ar->pictureSpeedUntil = 0;
    if (!m_hwView) return;
    m_hwView->setCurrentPlaybackRate(speed);
    // Taken by a seek of the pipeline after all: the sound waits for its picture, as for any such change.
    if (m_ar && !m_isMusic && m_playbackStatus.load() && m_hwView->rateChangeHoldsPicture()) holdSoundForRateSeek();
}

void KSMainPlayer::holdSoundForRateSeek() {
    m_soundRestartedAt = platform::DisplayLink::now();
    m_rateSeekFrom = -1;
    m_rateSeekUntil = platform::DisplayLink::now() + kRateSeekBound;
    m_ar->waitForPicture = 1;
    ar_flush(m_ar);
}

double KSMainPlayer::releaseSoundAfterRateSeek(double allowance, double stoodAt, float pictureSpeed) {
    // As the pipeline starts, and starts again after the seek of a rate change, its position runs ahead of its screen
    // while it shows the pictures it had ready: moved to the position, the sound passed over its first 30 ms or more,
    // which nobody had heard (the first click at the start, the one after a change to 2x). The sound stopped where
    // the picture did, and is only held back to it; the drift steering moves it later if it stays off.
    // Sound from before where the picture stood (a coder's priming before the first picture) is passed over.
    // The lead is read against where the picture stands now. Each tick sets the clock there, but the sound device may
    // take its first sound before the first tick after a play, and the clock then stood where the play left it (at 0
    // for a start at a kept position): the sound was held back a second and more.
    if (m_hwView) set_base_time_elasped(m_hwView->currentPlaybackTime());
    m_ar->anchorHoldsOnly = true;
    m_ar->anchorSkipTo = stoodAt - allowance;
    m_ar->anchorLead = static_cast<float>(allowance + kSystemPlayerSoundLag);
    m_soundOffsetCount = 0;
    m_soundRestartedAt = platform::DisplayLink::now();
    m_ar->waitForPicture = 0;
    return ar_flush(m_ar, pictureSpeed);
}

float KSMainPlayer::rate() {
    if (m_askedRate > 0) return m_askedRate;
    if (m_pictureRate > 0) return m_pictureRate;
    return m_hwView ? m_hwView->rate() : get_speed_scale();
}

float KSMainPlayer::currentPlaybackTime() {
    if (!m_playbackStatus.load()) return m_currentPlaybackTime.load();
    if (m_hwView) return m_hwView->currentPlaybackTime();
    return static_cast<float>(get_elasped_scaled_time());
}

void KSMainPlayer::setCurrentPlaybackTime(float t) {
    m_atEnd = false;
    if (!(t > 0)) t = 0;
    const float d = duration();
    // Not into the last 10 s; a clip shorter than that starts over.
    if (t > d - 10) t = std::max(0.0f, d - 10);
    if (m_isQuicktime && m_hwView) {
        m_hwView->setCurrentPlaybackTime(t);
        return;
    }
    m_lastSeekTime = t;
    ks_decoder_ctx* ctx = m_decoder.load();
    if (m_clearPreviewMode.load() && ctx) ctx->abortWait = 1;
}

void KSMainPlayer::previeMode(bool on) {
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!on) {
        // A scrub that already ended (a play during a one-shot seek ends it at once) has nothing left to end: a
        // buffering report now would never be followed by a ready one.
        if (!m_isPreviewMode.load()) return;
        m_clearPreviewMode = 1;
        postLoadStatus(4);
        return;
    }
    settlePictureRate();
    if (ctx) ctx->abortWait = 1;
    {
        std::lock_guard<std::mutex> guard(m_seekingLock);
        m_previewEntered = 1;
        const float now = currentPlaybackTime();
        m_seekTime = now;
        m_lastSeekTime = now;
        m_clearPreviewMode = 0;
        m_isPreviewMode = 1;
        updateDisplayLinkPause();
        if (m_hwView)
            m_hwView->pause();
        else
            ks_seek_mode(ctx, 1);
        postLoadStatus(4);
        if (m_hwView) m_hwView->setLoadState(2);
        QPointer<KSMainPlayer> self(this);
        platform::performAfter(this, 0.5, [self] {
            if (self) self->clearSubtitle();
        });
    }
    ar_reset(m_ar);
}

void KSMainPlayer::seek(float seconds) {
    previeMode(true);
    setCurrentPlaybackTime(seconds);
    QPointer<KSMainPlayer> self(this);
    platform::performAfter(this, 0.1, [self] {
        if (self) self->previeMode(false);
    });
}

void KSMainPlayer::flushBufferIfNeeded(float t) {
    if (m_hwView) m_hwView->flushBufferIfNeeded(t);
}

void KSMainPlayer::pipAudioChanged(bool playing) {
    if (!m_ar) return;
    if (playing)
        ar_play(m_ar, m_currentPlaybackTime.load());
    else
        ar_pause(m_ar);
}

void KSMainPlayer::createDisplayLink() {
    if (m_link) return;
    m_link = std::make_unique<platform::DisplayLink>([this](platform::DisplayLink&) { renderFrame(); });
    updateDisplayLinkPause();
    m_link->start();
}

// While paused the frame loop has nothing to show: the link rests until the playback or a scrub needs it.
void KSMainPlayer::updateDisplayLinkPause() {
    if (m_link) m_link->setPaused(!m_playbackStatus.load() && !m_isPreviewMode.load());
}

bool KSMainPlayer::displayLinkTicking() const {
    return m_link && m_link->isValid() && !m_link->isPaused();
}

void KSMainPlayer::releaseDisplayLink() {
    if (m_link) {
        m_link->invalidate();
        // A tick may be what called us: let the link go once the event loop is back.
        m_link.release()->deleteLater();
    }
    endSeekThread();
}

void KSMainPlayer::idleTimerDisable(bool disabled) {
    if (ksPlayerServices().idleTimerDisable) ksPlayerServices().idleTimerDisable(disabled);
}

void KSMainPlayer::postLoadStatus(int status) {
    if (!m_link) return;
    if (status == 2) {
        removeIndicator();
        if (GetGlobalValue()->pipActive.load()) {
            enableQuicktimeSubtitle(false);
            enableQuicktimeSubtitle(true);
        }
    } else if (status == 4) {
        if (!m_indicator && (m_isNetwork || UIDeviceHardware::performance() <= 2) &&
            (m_clearPreviewMode.load() || !m_isPreviewMode.load()))
            showIndicator();
    }
    if (m_parent) m_parent->loadStatusChanged(status);
}

// ---------------------------------------------------------------------------------------------------------------
// The frame loop

double KSMainPlayer::SteadyClock::follow(double measured, double now, double playSpeed) {
    const double predicted = clock + (now - at) * playSpeed;
    // A seek, a pause, another speed or a long gap: the sound's clock as it is.
    if (clock < 0 || playSpeed != speed || now < at || now - at > 0.25 ||
        std::fabs(measured - predicted) > 0.15 * playSpeed) {
        clock = measured;
    } else {
        // Within a burst's reach: a tenth of the difference a tick, which settles within a few refreshes.
        clock = predicted + (measured - predicted) * 0.1;
    }
    at = now;
    speed = playSpeed;
    return clock;
}

float KSMainPlayer::steadySoundOffset(float offset) {
    // A measure far off is taken as it is; nearer ones by the mean of the last few (NAN until there are enough): each
    // one saws by a sound server's block.
    const int kept = static_cast<int>(sizeof m_soundOffsets / sizeof m_soundOffsets[0]);
    if (std::fabs(offset) > kSystemPlayerSoundStep) return offset;
    m_soundOffsets[m_soundOffsetNext] = offset;
    m_soundOffsetNext = (m_soundOffsetNext + 1) % kept;
    m_soundOffsetCount = std::min(m_soundOffsetCount + 1, kept);
    if (m_soundOffsetCount < kept) return NAN;
    float sum = 0;
    for (float o : m_soundOffsets)
        sum += o;
    return sum / kept;
}

void KSMainPlayer::renderFrame() {
    const double now = m_link ? m_link->timestamp() : platform::DisplayLink::now();
    if (m_linkEpoch < 0) m_linkEpoch = now;
    const int64_t prev = m_tick;
    m_tick = std::max(prev, static_cast<int64_t>((now - m_linkEpoch) * 60) + 1);
    const int64_t cur = m_tick;
    const bool playing = m_playbackStatus.load() != 0;
    if (playing) m_runningTicks += cur - prev;

    ks_decoder_ctx* ctx = m_decoder.load();
    // Before the background's return: the sound waits for the picture no longer than the bound there either.
    if (m_hwView && m_ar && m_ar->waitForPicture.load()) {
        const double at = m_hwView->currentPlaybackTime();
        if (m_rateSeekFrom.load() < 0) {
            m_rateSeekFrom = at;
        } else if (at > m_rateSeekFrom.load() + 0.02 || platform::DisplayLink::now() > m_rateSeekUntil.load() ||
                   !playing) {
            if (std::getenv("KESTREL_AUDIO_DEBUG"))
                std::fprintf(stderr, "audio: the picture moves on at %.3f (stood at %.3f), %.3f s after its play\n", at,
                             m_rateSeekFrom.load(),
                             platform::DisplayLink::now() - (m_rateSeekUntil.load() - kRateSeekBound));
            releaseSoundAfterRateSeek(coreSoundAllowance(ctx), m_rateSeekFrom.load());
        }
    }
    if (ctx && ctx->background.load()) return;
    watchProgress(platform::DisplayLink::now(), playing);

    // Software mode: the master clock follows the sound being played (the audio clock) on every tick, at once when
    // far off (start, seek, speed change), else by a small boost, so the video thread, captions and the position see
    // the time the picture is shown at.
    const bool audioClock = playing && !m_isPreviewMode.load() && !m_isMusic && ctx &&
                            ctx->selectedStream[KS_AUDIO].load() >= 0 && m_ar && !m_hwView;
    // The sound's media times carry the core's audio delay, which holds a fixed 0.15 s on top of the user's (a
    // latency allowance of the clock steering the system player still uses): the audio clock takes it back out.
    const double allowance = coreSoundAllowance(ctx);
    if (audioClock) {
        double audio = ar_audio_time(m_ar, platform::DisplayLink::now());
        if (std::isnan(audio) && m_soundWaitUntil > 0) {
            if (platform::DisplayLink::now() < m_soundWaitUntil)
                set_base_time_elasped(m_soundWaitAt);
            else {
                m_soundWaitUntil = 0; // no sound so far: the picture goes on by itself
                std::fprintf(stderr,
                             "player: the sound device took no sound within %.0f s; the picture plays without it\n",
                             kSoundStartBound);
            }
        } else if (!std::isnan(audio)) {
            m_soundWaitUntil = 0;
            audio += allowance;
            const double error = audio - get_elasped_scaled_time();
            if (std::fabs(error) > 0.05) {
                set_boost_time(0);
                set_base_time_elasped(audio);
            } else {
                set_boost_time(static_cast<float>(std::clamp(error * 2, -0.15, 0.15)));
            }
        }
    }

    // Drift steering of the system player: nudge its rate towards the audio that is being fed.
    if (!audioClock && crossed(prev, cur, 7, 0) && playing && !m_isPreviewMode.load() && !m_isMusic && ctx &&
        ctx->selectedStream[KS_AUDIO].load() >= 0 && m_ar && !m_ar->waitForPicture.load()) {
        const float drift = m_ar->driftSample.load();
        // Priming leaves 0 in the field: that is no measurement, only a request pending.
        if (drift == 0.0f) m_ar->driftSample = kDriftSampleRequest;
        if (drift != kDriftSampleRequest && drift != 0.0f) {
            // The renderer measures the lead over the sound being heard, whose media times carry the core's fixed
            // allowance (taken back out here, as for the audio clock); the user's audio delay stays in.
            const float d = drift - static_cast<float>(allowance + kSystemPlayerSoundLag);
            float boost = std::clamp(-d, -0.15f, 0.15f);
            if (std::fabs(d) < 0.005f) boost = 0;
            const bool apply = true;
            m_ar->driftSample = kDriftSampleRequest;
            if (apply) {
                if (m_hwView) {
                    if (m_isQuicktime && m_hwView->isAirPlay()) {
                        if (!GetGlobalValue()->airPlayMute.load()) {
                            GetGlobalValue()->airPlayMute = 1;
                            m_hwView->disableAudio();
                        }
                        m_hwView->setBoostTime(0);
                    } else if (const float off = steadySoundOffset(d); std::fabs(off) > kSystemPlayerSoundBand) {
                        // The system player's rate is not steered, in either of its modes: its picture is the
                        // user's speed, and a rate made of small steps around it would move the picture unevenly
                        // (when its flushing seeks made them, each step stalled it a quarter to half a second). Its
                        // sound goes to the picture instead, skipped or held back. In hybrid mode the
                        // loopback stream feeds the sound of each segment as the player fetches it, well ahead of
                        // the picture, so the ring has the sound a skip passes over.
                        const float step = platform::DisplayLink::now() - m_soundRestartedAt.load() < 1.0
                                               ? 1.0f
                                               : kSystemPlayerSoundStep;
                        m_ar->anchorLead = drift - std::clamp(off, -step, step);
                        if (std::getenv("KESTREL_AUDIO_DEBUG"))
                            std::fprintf(stderr, "audio: sound moved by %.1f ms (off %.1f ms) at %.3f\n",
                                         1000 * std::clamp(off, -step, step), 1000 * off,
                                         get_elasped_scaled_time());
                        m_soundOffsetCount = 0; // the next measures are of the sound moved
                    }
                } else {
                    set_boost_time(boost);
                }
            }
        }
    }

    if (m_hwView) {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_isPreviewMode.load()) {
                if (m_lastSeekTime.load() != m_seekTime.load() && m_hwView->loadState() == 2 &&
                    m_seekTime.load() >= 0) {
                    m_hwView->setReachEnd(0);
                    m_seekTime = m_lastSeekTime.load();
                    if (ksPlayerServices().set_seek)
                        ksPlayerServices().set_seek(m_hwView->currentPlaybackTime(), m_seekTime.load());
                    m_hwView->setLoadState(4);
                    if (!m_previewEntered.load() || m_isQuicktime) {
                        m_hwView->setCurrentPlaybackTime(m_seekTime.load());
                    } else {
                        m_hwSeekDeferred = true;
                        QPointer<KSMainPlayer> self(this);
                        platform::performAfter(this, 0.1, [self] {
                            if (!self) return;
                            self->m_hwSeekDeferred = false;
                            if (self->m_hwView) self->m_hwView->setCurrentPlaybackTime(self->m_seekTime.load());
                        });
                    }
                    m_previewEntered = 0;
                } else if (m_clearPreviewMode.load() && m_seekTime.load() == m_lastSeekTime.load() &&
                           m_hwView->loadState() == 2 && !m_hwSeekDeferred) {
                    // Not before the deferred seek was given: a buffer report meanwhile would end the scrub at the
                    // old position.
                    const float t = m_hwView->currentPlaybackTime();
                    set_base_time_elasped(t);
                    m_clearPreviewMode = 0;
                    m_isPreviewMode = 0;
                    previewEnd(t);
                }
            }
            if (m_hwView) {
                const float t = m_hwView->currentPlaybackTime();
                if (ksPlayerServices().set_current_playback_time) ksPlayerServices().set_current_playback_time(t);
                set_base_time_elasped(t);
                if (m_swView && m_hwView->updateFrame(m_swView)) m_swView->render();
            }
        }
        if (crossed(prev, cur, 16, 0)) {
            QPointer<KSMainPlayer> self(this);
            const float t = static_cast<float>(get_elasped_scaled_time());
            platform::dispatchMain([self, t] {
                if (self) self->captionDisplay(t);
            });
        }
        return;
    }

    if (ctx && m_isPreviewMode.load()) {
        m_runInDisplayLink = 1;
        if (m_drawPreview.exchange(0)) drawHeadPicture();
        if (!m_seekRunning.load() && (m_lastSeekTime.load() != m_seekTime.load() || m_clearPreviewMode.load() != 0)) {
            if (m_seekThread.joinable()) m_seekThread.join();
            m_seekRunning = true;
            m_seekThread = std::thread([this] { seekThread(); });
        }
        m_runInDisplayLink = 0;
    } else if (ctx && playing) {
        ks_queue* pq = ctx->pictureQueue.load();
        int n = pq ? ks_get_queue_count(pq) : 0;
        if (n > 0 && m_swView) {
            m_runInDisplayLink = 1;
            // A picture drawn now reaches the screen a moment later: it is chosen against the time of the sound
            // played then. On a display grid (GL, presented at a refresh) the picture shown is the one closest to
            // that time, so half a refresh counts as on time. The image output reaches the screen when it is drawn:
            // there the link ticks at each picture's own time (below) and only the timer's rounding counts as on
            // time.
            const double now = platform::DisplayLink::now();
            const double presentAt = now + m_presentLatency;
            const double speed = get_speed_scale();
            double clock = audioClock ? ar_audio_time(m_ar, presentAt) : NAN;
            if (!std::isnan(clock))
                clock = m_pictureClock.follow(clock + allowance, presentAt, speed);
            else
                clock = get_elasped_scaled_time() + (presentAt - now) * speed;
            const bool ownTime = m_link && m_swView->output() == RenderView::ImageOutput;
            const double refresh = m_link ? m_link->duration() : 1.0 / 60;
            const double due = clock + (ownTime ? 0.002 : 0.5 * refresh) * speed;
            ks_picture* head = headPicture(ctx);
            if (m_lastDisplayTime.load() < 0) m_lastDisplayTime = head->time;
            const float last = m_lastDisplayTime.load();
            const float expected = last + (ctx->lastVideoTime.load() - last) / n;
            float target = std::fabs(head->time - expected) <= 0.2f ? head->time : expected;
            if (due >= target) {
                // Of the pictures due by then the newest is shown; the ones before it are dropped unseen.
                while (n > 1) {
                    ks_picture* next = headPicture(ctx, 1);
                    if (!next || next->time > due) break;
                    takeHeadPicture(ctx);
                    --n;
                    ++m_droppedPictures;
                    head = next;
                    target = next->time;
                }
                m_lastDisplayTime = target;
                m_presentStartedAt = now;
                if (m_picturesShown++ == 0) m_firstShownTime = target;
                m_lastShownTime = target;
                m_swView->setFormat(ctx->width.load(), ctx->height.load(), ctx->pitch.load(), pictureAspect(ctx));
                m_swView->updateTexture(head);
                if (pictureShown) pictureShown(head, ctx->pitch.load(), ctx->height.load());
                takeHeadPicture(ctx);
                m_swView->render();
                --n;
                head = n > 0 ? headPicture(ctx) : nullptr;
                target = head ? head->time : -1;
            }
            // The next picture is drawn at its own time; until then the link rests (the clock steering above needs
            // no more than a tick a picture).
            if (ownTime && head && target >= 0 && speed > 0) {
                const double at = now + (target - clock) / speed;
                m_link->tickAt(at);
                m_link->restUntil(at, kLongestRest);
            }
            m_runInDisplayLink = 0;
        }
    }

    if (crossed(prev, cur, 16, 0)) {
        QPointer<KSMainPlayer> self(this);
        const float t = static_cast<float>(get_elasped_scaled_time());
        platform::dispatchMain([self, t] {
            if (self) self->captionDisplay(t);
        });
    }
    // Screen dimming follows a 15 s cycle.
    QPointer<KSMainPlayer> self(this);
    if (crossed(prev, cur, 900, 1))
        platform::dispatchMain([self] {
            if (self) self->idleTimerDisable(false);
        });
    if (crossed(prev, cur, 900, 60) && playing)
        platform::dispatchMain([self] {
            if (self) self->idleTimerDisable(true);
        });
}

// ---------------------------------------------------------------------------------------------------------------
// Seeking

void KSMainPlayer::seekThread() {
    {
        std::lock_guard<std::mutex> guard(m_seekingLock);
        ks_decoder_ctx* ctx = m_decoder.load();
        const float a = m_lastSeekTime.load();
        if (ctx && a != m_seekTime.load()) {
            const bool backward = m_currentPlaybackTime.load() > a && !(a > duration() - 10);
            ks_seek(ctx, backward ? 1 : 0, a);
            ++m_coreSeeks;
            m_seekTime = a;
            ks_resume(ctx);
            ks_wait_buffer(ctx, m_isMusic ? 0 : 1, 0, 1000);
            if (!m_isMusic) waitFirstPicture(ctx, 1000);
            ks_pause(ctx);
            if (headPicture(ctx)) m_drawPreview = 1;
        } else if (ctx && m_clearPreviewMode.load() == 1) {
            ks_seek_mode(ctx, 0);
            set_base_time_elasped(a - 10);
            ks_resume(ctx);
            float t = ks_wait_buffer(ctx, m_isMusic ? 0 : 15, 1.0f, 5000);
            if (!m_isMusic) waitFirstPicture(ctx, 5000);
            if (m_lastSeekTime.load() == m_seekTime.load() && m_clearPreviewMode.load()) {
                ar_pause(m_ar);
                ar_prepare(m_ar, 0);
                if (t < 0) t = a;
                set_base_time_elasped(t);
                m_currentPlaybackTime = t;
                if (m_playbackStatus.load()) {
                    ar_play(m_ar, static_cast<float>(get_elasped_scaled_time()));
                } else {
                    // Paused: the core stays paused on the new position; the frame loop shows its first picture,
                    // and the position is that picture's.
                    ks_pause(ctx);
                    if (!m_isMusic)
                        if (ks_picture* pic = headPicture(ctx); pic && pic->time >= 0) t = pic->time;
                    m_currentPlaybackTime = t;
                    m_drawPreview = 1;
                }
                if (m_parser) {
                    QPointer<KSMainPlayer> self(this);
                    platform::dispatchMain([self, t] {
                        if (self && self->m_parser) self->m_parser->seek(t);
                    });
                }
                set_base_time_elasped(t);
                m_isPreviewMode = 0;
                m_seekTime = -1;
                m_lastSeekTime = -1;
                QPointer<KSMainPlayer> self(this);
                platform::dispatchMain([self] {
                    if (!self) return;
                    if (self->m_drawPreview.exchange(0)) self->drawHeadPicture();
                    self->postLoadStatus(2);
                    self->updateDisplayLinkPause();
                });
                m_lastDisplayTime = -1;
            }
        }
    }
    m_seekRunning = false;
}

void KSMainPlayer::endSeekThread() {
    for (int i = 0; i < 1000 && m_seekRunning.load(); ++i) {
        if (ks_decoder_ctx* ctx = m_decoder.load()) ctx->abortWait = 1;
        sleepMs(1);
    }
    if (!m_seekRunning.load() && m_seekThread.joinable()) m_seekThread.join();
}

void KSMainPlayer::previewEnd(float t) {
    m_lastDisplayTime = -1;
    ks_decoder_ctx* ctx = m_decoder.load();
    if (ctx && ctx->selectedStream[KS_AUDIO].load() >= 0) {
        ks_resume(ctx);
        bool caughtUp = true;
        if (m_isHybrid) // the ring's times carry the core's audio delay
            caughtUp = ks_skip_audio_stream(ctx, t - static_cast<float>(coreSoundAllowance(ctx))) != 0;
        else
            ks_seek_audio(ctx, 1, t);
        ks_wait_buffer(ctx, 0, 1.0f, 3000);
        ks_stream_queue* ring = ctx->pcmRing.load();
        const bool silence = !caughtUp || !ring || ks_stream_buffered_time(ring) < 0.75f;
        ar_prepare(m_ar, silence ? 1 : 0);
        if (m_playbackStatus.load()) ar_play(m_ar, t);
        m_soundRestartedAt = platform::DisplayLink::now();
    }
    m_currentPlaybackTime = t;
    if (m_hwView) {
        set_base_time_elasped(m_hwView->currentPlaybackTime());
        if (m_playbackStatus.load()) m_hwView->play();
        postLoadStatus(m_hwView->loadState());
        if (m_parser) m_parser->seek(m_hwView->currentPlaybackTime());
    }
    updateDisplayLinkPause();
}

void KSMainPlayer::loadStatusChanged(const QVariant&) {
    if (!m_hwView) return;
    if (!m_isPreviewMode.load()) postLoadStatus(m_hwView->loadState());
    if (m_hwView->loadState() == 2) {
        if (m_isPreviewMode.load()) return;
        const float t = m_hwView->currentPlaybackTime();
        set_base_time_elasped(t);
        if (m_playbackStatus.load()) {
            m_hwView->play();
            ar_play(m_ar, t);
        }
        return;
    }
    m_hwView->pause();
    if (!GetGlobalValue()->inBackground.load()) ar_pause(m_ar);
}

// ---------------------------------------------------------------------------------------------------------------
// Subtitles and captions

void KSMainPlayer::loadSubtitle() {
    m_parser.reset();
    if (!m_src.hasSubtitle || !ksPlayerServices().createSubtitleParser) return;
    std::unique_ptr<KSSubtitleParser> parser(ksPlayerServices().createSubtitleParser());
    if (!parser) return;
    parser->setCancelFlag(&m_closed);
    const QString sub = QString::fromStdString(m_src.subtitle);
    if (!m_isNetwork) {
        if (parser->openLocal(sub)) {
            parser->setFPS(ks_get_fps(m_decoder.load()));
            m_parser = std::move(parser);
        } else if (parser->tooLarge()) {
            tellParentSubtitleTooLarge(sub.section('/', -1));
        }
        return;
    }
    const QString lastComponent = sub.section('/', -1);
    QByteArray data;
    auto& services = ksPlayerServices();
    if (m_src.subtitle.rfind("ftp:", 0) == 0) {
        for (int attempt = 0; attempt < 3 && !m_closed.load(); ++attempt) {
            if (attempt > 0) sleepMs(1000);
            if (!services.init_ftp || !services.download_and_release_ftp) break;
            const QUrl u(sub);
            void* ftp =
                services.init_ftp(u.host().left(256).toUtf8().constData(), u.port(21), m_src.username, m_src.password,
                                  u.path(QUrl::FullyDecoded).left(4096).toUtf8().constData(), m_src.subLength,
                                  m_netDrive ? m_netDrive->getPassive() : 1, m_src.ftpEncoding);
            if (ftp && services.download_and_release_ftp(ftp, &data) && !data.isEmpty()) break;
            data.clear();
        }
        if (data.isEmpty()) {
            m_parser = std::move(parser); // an empty parser after a failed fetch
            return;
        }
    } else if ((m_netDrive && m_netDrive->getType() == "GOOGLEDRIVE") || isNetworkFileURL(m_src.subtitle)) {
        const std::string url = m_netDrive && m_netDrive->getType() == "GOOGLEDRIVE"
                                    ? m_netDrive->getDownloadURL(sub).toStdString()
                                    : networkFileURL(m_src.subtitle, m_src.username, m_src.password);
        void* f = services.ksn_fopen_ ? services.ksn_fopen_(url.c_str()) : nullptr;
        if (!f || !services.ksn_read_all || !services.ksn_read_all(f, &data) || data.isEmpty()) return;
    } else {
        QString url = sub;
        if (m_netDrive && m_netDrive->isDLNA()) {
            url = m_netDrive->getUTI(lastComponent);
        } else if (m_netDrive && m_netDrive->getType() == "DROPBOX") {
            while (m_netDrive->countRequestURL() > 0 && !m_closed.load())
                sleepMs(10);
            url = m_netDrive->getUTI(lastComponent);
        }
        uint32_t length = 0;
        unsigned char* bytes = download_http_file(url.toUtf8().constData(), &length, 3000);
        if (!bytes || length == 0) {
            std::free(bytes);
            return;
        }
        data = QByteArray(reinterpret_cast<const char*>(bytes), static_cast<int>(length));
        std::free(bytes);
    }
    m_src.subLength = m_src.subtitle.rfind("ftp:", 0) == 0 ? m_src.subLength : static_cast<int>(data.size());
    if (parser->parseMemory(lastComponent, data))
        m_parser = std::move(parser);
    else if (parser->tooLarge())
        tellParentSubtitleTooLarge(lastComponent);
}

// From the open thread: the screen is reached (and looked up) on the main thread.
void KSMainPlayer::tellParentSubtitleTooLarge(const QString& name) {
    QPointer<KSMainPlayer> self(this);
    platform::dispatchMain([self, name] {
        if (self && !self->m_closed.load() && self->m_parent) self->m_parent->subtitleTooLarge(name);
    });
}

void KSMainPlayer::allocCaptionView(int index) {
    if (m_captionView[index]) return;
    m_captionView[index].reset(makeCaptionView(this, index));
    if (!m_captionView[index]) return;
    m_captionView[index]->setInvert(index == 1);
    m_captionView[index]->setFlip(flipSetting().horizontal, flipSetting().vertical);
}

void KSMainPlayer::removeCaptionView(int index) {
    m_captionView[index].reset();
}

void KSMainPlayer::captionSelectionChanged() {
    clearSubtitle();
    const int L = m_parser ? m_parser->languageCount() : 0;
    const int s1 = m_sub1Index.load(), s2 = m_sub2Index.load();
    // The delays first: the seek below places each language's cursor by its delayed cue times.
    if (m_parser && s1 >= 0 && s1 < L) m_parser->setDelay(s1, m_sub1Delay.load());
    if (m_parser && s2 >= 0 && s2 < L) m_parser->setDelay(s2, m_sub2Delay.load());
    if (m_parser) m_parser->seek(currentPlaybackTime());
    if (s1 < 0) {
        removeCaptionView(0);
        if (m_parser) m_parser->setCurrentLanguage(-1);
    } else {
        if (s1 < L) {
            m_parser->setDelay(s1, m_sub1Delay.load());
            m_parser->setCurrentLanguage(s1);
            if (ksPlayerServices().SetSubtitleParser) ksPlayerServices().SetSubtitleParser(m_parser.get());
        } else if (ksPlayerServices().SetSubtitleParser) {
            ksPlayerServices().SetSubtitleParser(nullptr);
        }
        allocCaptionView(0);
    }
    if (s2 < 0 || s2 >= L) {
        removeCaptionView(1);
    } else {
        m_parser->setDelay(s2, m_sub2Delay.load());
        allocCaptionView(1);
    }
    captionPositionChanged();
}

void KSMainPlayer::clearSubtitle() {
    for (auto& c : m_captionView)
        if (c) c->clearSubtitle();
}

void KSMainPlayer::enableQuicktimeSubtitle(bool on) {
    if (m_isBrowserPlay) return;
    if (m_hwView) m_hwView->enableQuicktimeSubtitle(on);
    clearSubtitle();
}

void KSMainPlayer::captionDisplay(float t) {
    if ((m_hwView && m_hwView->loadState() != 2) || m_isPreviewMode.load()) return;
    const int s1 = m_sub1Index.load(), s2 = m_sub2Index.load();
    if (m_parser) {
        const int c = std::min(m_parser->languageCount(), 2);
        QString text1;
        bool have1 = false;
        if (s1 >= 0 && s1 < c && t >= m_parser->getTimeInfo(s1)) {
            text1 = m_parser->getText(s1);
            have1 = true;
            if (m_captionView[0]) m_captionView[0]->setText(text1);
        }
        if (s2 >= 0 && s2 == s1) {
            if (have1 && m_captionView[0]) m_captionView[0]->setText(text1);
        } else if (s2 >= 0 && s2 < c && t >= m_parser->getTimeInfo(s2)) {
            const QString text2 = m_parser->getText(s2);
            if (m_captionView[1]) m_captionView[1]->setText(text2);
        }
        if (s2 >= 0 && s2 == s1) return;
    }
    const int L = m_parser ? m_parser->languageCount() : 0;
    if (s1 >= L && s1 >= 0 && m_captionView[0]) {
        const float at = t - m_sub1Delay.load();
        const int kind = isSubtitleToDisplay(nullptr, at);
        if (kind == 1) {
            if (const char* text = GetSubTitle(nullptr, at)) m_captionView[0]->setText(QString::fromUtf8(text));
        } else if (kind == 2) {
            m_captionView[0]->drawSubtitle(at);
        }
    }
}

void KSMainPlayer::showMenuChanged() {
    const int f = GetGlobalValue()->externalDisplayOn.load() ? 0 : 1;
    const int top = m_parent ? m_parent->topBarSize() * f : 0;
    const int bottom = m_parent ? m_parent->bottomBarSize() * f : 0;
    SettingValue* s = GetSettingValue();
    if (m_captionView[0])
        m_captionView[0]->setPosition(static_cast<int>(std::max(s->captionPosition, static_cast<float>(bottom))));
    if (m_captionView[1]) {
        m_captionView[1]->setInvert(true);
        m_captionView[1]->setPosition(static_cast<int>(std::max(s->closedCaptionPosition, static_cast<float>(top))));
    }
}

void KSMainPlayer::captionPositionChanged() {
    if (GetGlobalValue()->pipActive.load()) {
        enableQuicktimeSubtitle(false);
        enableQuicktimeSubtitle(true);
        return;
    }
    if (m_captionView[0]) {
        removeCaptionView(0);
        allocCaptionView(0);
    }
    SettingValue* s = GetSettingValue();
    for (auto& c : m_captionView)
        if (c) c->initMode(s->captionOutline, s->captionSize, s->captionColor);
    showMenuChanged();
}

// ---------------------------------------------------------------------------------------------------------------
// Picture options

void KSMainPlayer::setScalingMode(const QVariant& mode) {
    if (mode.isValid()) m_fillMode = mode.toInt();
    if (m_swView)
        m_swView->setScalingMode(m_fillMode);
    else if (m_hwView)
        m_hwView->setScalingMode(m_fillMode);
}

void KSMainPlayer::flipOptionChanged() {
    // The picture in every mode, and the captions. Widgets cannot be transformed as a whole, so each mirrors what
    // it draws (the surface its quad).
    const auto [h, v] = flipSetting();
    if (m_swView) m_swView->setFlip(h, v);
    if (m_hwView) m_hwView->setFlip(h, v);
    for (auto& c : m_captionView)
        if (c) c->setFlip(h, v);
}

void KSMainPlayer::willRotate(int, double seconds) {
    if (m_swView) {
        const QRect frame = m_swView->getRotateFrame();
        QPointer<RenderView> sw(m_swView);
        platform::animate(seconds, [sw, frame] {
            if (sw) sw->setGeometry(frame);
        });
    } else if (m_hwView) {
        if (m_fillMode == 1) m_fillMode = 2;
        m_hwView->setScalingMode(m_fillMode);
    }
    showMenuChanged();
}

void KSMainPlayer::didRotate(int) {
    showMenuChanged();
}

void KSMainPlayer::colorEnabled(int wanted) {
    GetGlobalValue()->colorEnabled = wanted;
    m_isColorEnabled = wanted && UIDeviceHardware::performance() > 2 && ks_system_version() >= 6;
    if (m_hwView) {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_isColorEnabled) {
            initSwView();
            const QSize d = m_hwView->getDimension();
            m_swView->setFormat(d.width(), d.height(), d.width(), 1.0f);
        } else {
            dropSwView();
        }
        m_hwView->enableColorControl(m_isColorEnabled);
    } else if (m_swView) {
        m_swView->render();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Audio route

void KSMainPlayer::checkHeadphoneRoute() {
    // Without a sound server there is no route: the output counts as a loudspeaker. The first read connects to the
    // server and waits for its answer, off the window's thread.
    platform::AudioSession::shared().readRoute(
        [](const platform::AudioRoute& route) { setHeadPhone(route.headphones ? 1 : 0); });
}

void KSMainPlayer::removeRouteListener() {
    if (m_routeListener) platform::AudioSession::shared().removeRouteChangeListener(m_routeListener);
    m_routeListener = 0;
}

void KSMainPlayer::audioRouteChanged() {
    checkHeadphoneRoute();
    if (m_playbackStatus.load() && m_parent) {
        KSMainPlayerParent* parent = m_parent;
        QPointer<KSMainPlayer> self(this);
        platform::dispatchMainSync([self, parent] {
            if (self && self->m_parent == parent) parent->playCtrl();
        });
    }
    QPointer<KSMainPlayer> self(this);
    platform::dispatchMainSync([self] {
        if (self) self->pause();
    });
    if (m_isQuicktime && m_hwView) GetGlobalValue()->airPlayMute = m_hwView->isAirPlay() ? 1 : 0;
    setRouteChanged();
}

// ---------------------------------------------------------------------------------------------------------------
// Background

void KSMainPlayer::backgroundEntered() {
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!ctx || m_isMusic) return;
    // Hybrid mode drops its stream here and reopens it on the return, which makes the file ready again: a catch-up
    // of the stream dropped is over.
    if (m_isHybrid) endSoundCatchUp();
    releaseDisplayLink();
    for (int i = 0; i < 1000 && m_runInDisplayLink.load(); ++i)
        sleepMs(1);
    SettingValue* s = GetSettingValue();
    const bool allowed = s->useMultitasking != 0;
    const bool software = !m_isHybrid && !m_isQuicktime;
    if (allowed || (ks_low_memory_system() == 2 && software)) ks_video_enter_background(ctx);
    idleTimerDisable(false);
    writePlayPosition();
    set_boost_time(0);
    if (m_isHybrid) {
        if (m_hwView) m_hwView->enableColorControl(false);
        dropHwView();
        releaseHls();
    }
    if (allowed && m_playbackStatus.load() && (m_isHybrid || m_isQuicktime) &&
        ctx->selectedStream[KS_AUDIO].load() >= 0 && !m_backgroundThread.joinable() && !ctx->demuxRunning.load()) {
        if (ksPlayerServices().PauseSegThread) ksPlayerServices().PauseSegThread();
        m_backgroundRunning = true;
        m_backgroundThread = std::thread([this] { decodePacketThread(); });
    }
}

void KSMainPlayer::decodePacketThread() {
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!ctx) return;
    ctx->demuxRunning = 1;
    const int oldMusic = m_ar ? m_ar->music.load() : 0;
    if (m_ar) m_ar->music = 1;
    while (ctx->demuxRunning.load()) {
        ks_stream_queue* ring = ctx->pcmRing.load();
        const bool empty = ks_get_queue_count(ctx->audioPacketQueue) == 0;
        if (empty && ring && ks_stream_buffered_time(ring) < 0.25f) {
            const int video = ctx->selectedStream[KS_VIDEO].load();
            const int subtitle = ctx->selectedStream[KS_SUBTITLE].load();
            ctx->selectedStream[KS_VIDEO] = -1;
            ctx->selectedStream[KS_SUBTITLE] = -1;
            ks_decode_thread(ctx);
            ctx->selectedStream[KS_VIDEO] = video;
            ctx->selectedStream[KS_SUBTITLE] = subtitle;
            ctx->demuxRunning = 0;
            break;
        }
        if (ctx->demuxPauseRequest.load()) ctx->demuxPausedAck = 1;
        sleepMs(10);
    }
    if (m_ar) m_ar->music = oldMusic;
    m_backgroundRunning = false;
}

void KSMainPlayer::closeDecodePacketThread() {
    if (!m_backgroundThread.joinable()) return;
    ks_decoder_ctx* ctx = m_decoder.load();
    ks_resume(ctx);
    for (int i = 0; i < 10000 && m_backgroundRunning.load(); ++i) {
        if (ctx) {
            ctx->demuxRunning = 0;
            ks_wake(ctx);
        }
        sleepMs(10);
    }
    if (!m_backgroundRunning.load())
        m_backgroundThread.join();
    else
        m_backgroundThread.detach();
}

void KSMainPlayer::backgroundLeaved() {
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!ctx) return;
    if (m_isMusic) {
        createDisplayLink();
        return;
    }
    closeDecodePacketThread();
    SettingValue* s = GetSettingValue();
    const bool allowed = s->useMultitasking != 0;
    const bool software = !m_isHybrid && !m_isQuicktime;
    if (allowed || (ks_low_memory_system() == 2 && software)) ks_video_leave_background(ctx);
    m_lastDisplayTime = -1;
    createDisplayLink();
    if (ksPlayerServices().ResumeSegThread) ksPlayerServices().ResumeSegThread();
    float t = m_currentPlaybackTime.load();
    if (allowed && m_playbackStatus.load()) {
        ar_play(m_ar, 0);
        t = static_cast<float>(get_elasped_scaled_time());
    }
    if (m_isHybrid) {
        m_currentPlaybackTime = t;
        ar_reset(m_ar);
        if (!m_playbackStatus.load() && m_parent) m_parent->setPauseAfterLoading();
        decodingModeChange();
        return;
    }
    QPointer<KSMainPlayer> self(this);
    platform::performAfter(this, 0.3, [self, t] {
        if (self) self->seek(t - 1);
    });
}

// ---------------------------------------------------------------------------------------------------------------
// Records, end and close

void KSMainPlayer::writePlayPosition() {
    if (m_src.url.empty()) return;
    const float d = duration();
    // Closed during a seek: the position is where the user sent it.
    const float t =
        m_isPreviewMode.load() && m_lastSeekTime.load() >= 0 ? m_lastSeekTime.load() : currentPlaybackTime();
    GlobalValue* g = GetGlobalValue();
    FileInfo* info = CreateFileInfoWithLock(m_src.url.c_str(), m_isBrowserPlay ? 1 : 0);
    if (!info) return;
    info->duration = d;
    // Closed right after its end, a file starts from 0 next time; once it plays or moves again, its position counts.
    if (t > 0 && !m_atEnd) info->playPosition = t;
    if (info->thumbnailTime < 0) info->thumbnailTime = 0;
    info->crashed = 0;
    info->width = g->videoWidth.load();
    info->height = g->videoHeight.load();
    info->audioBoost = m_audioBoost;
    // The choices made on the playing file, so a later open finds them.
    info->audioIndex = m_audioIndex;
    info->sub1index = m_sub1Index.load();
    info->sub2index = m_sub2Index.load();
    info->sub1delay = m_sub1Delay.load();
    info->sub2delay = m_sub2Delay.load();
    info->audioDelay = m_audioDelay;
    info->useColorEffect = g->colorEnabled.load();
    for (int i = 0; i < 8; ++i)
        info->colorEffect[i] = g->colorValues[i].load();
    WriteSingleFileInfo(info);
    ReleaseFileInfoWithUnlock();
}

// A network item that plays but shows and sounds nothing new (a server that stopped sending, or whose bytes do not
// decode) would leave a still picture in the playing state for ever: the reading waits, or the system player
// buffers, and no read error comes. When the media time reached has moved on by less than a quarter of the wall
// time for the network time-out, the source counts as broken off: the file pauses and the screen says so.
void KSMainPlayer::watchProgress(double now, bool playing) {
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!m_isNetwork || m_isBrowserPlay || !playing || m_isPreviewMode.load() || !ctx || m_atEnd ||
        GetGlobalValue()->inBackground.load()) {
        m_progressSeen.clear();
        return;
    }
    if (!m_progressSeen.empty() && now - m_progressSeen.back().first < 0.5) return;
    double reached = -1;
    if (m_hwView) {
        reached = m_hwView->currentPlaybackTime();
    } else {
        if (m_picturesShown > 0) reached = m_lastShownTime;
        if (const double heard = m_ar ? ar_audio_time(m_ar, now) : NAN; !std::isnan(heard))
            reached = std::max(reached, heard);
    }
    if (reached < 0 || (!m_progressSeen.empty() && reached < m_progressSeen.back().second)) {
        m_progressSeen.clear(); // nothing reached yet, or the time went back (a seek)
        return;
    }
    m_progressSeen.emplace_back(now, reached);
    const double window = std::max(1.0, ks_network_timeout());
    while (m_progressSeen.size() > 1 && now - m_progressSeen[1].first >= window)
        m_progressSeen.pop_front();
    const auto& [since, from] = m_progressSeen.front();
    if (now - since < window) return;
    const double speed = std::min(1.0, static_cast<double>(get_speed_scale()));
    if (reached - from >= 0.25 * window * speed) return;
    std::fprintf(stderr, "player: the network source stopped at %.1f s\n", reached);
    m_progressSeen.clear();
    sourceBrokeOff();
}

void KSMainPlayer::sourceBrokeOff() {
    removeIndicator();
    const double reached = m_playbackStatus.load() ? mediaReached(platform::DisplayLink::now()) : -1;
    pause();
    holdAt(reached);
    tellParentLater(&KSMainPlayerParent::networkReadError);
}

double KSMainPlayer::mediaReached(double now) const {
    if (m_hwView) return -1; // the system player's position stops where its data does
    // The picture on screen since the last seek or start (none yet: -1), and the sound heard.
    double reached = m_lastDisplayTime.load();
    if (const double heard = m_ar ? ar_audio_time(m_ar, now) : NAN; !std::isnan(heard))
        reached = std::max(reached, heard);
    return reached;
}

void KSMainPlayer::holdAt(double reached) {
    if (reached < 0 || reached >= m_currentPlaybackTime.load()) return;
    m_currentPlaybackTime = static_cast<float>(reached);
    set_base_time_elasped(reached);
}

bool KSMainPlayer::handOverToSoftwareAtStart(const char* what) {
    ks_decoder_ctx* ctx = m_decoder.load();
    if (!ctx || !m_hwView || !(m_isHybrid || m_isQuicktime) || m_isBrowserPlay || ctx->duration.load() <= 2 ||
        m_hwView->currentPlaybackTime() >= 1.0f)
        return false;
    // The system player ended or failed at the start: it played nothing of a file that lasts. The file plays in
    // software, which reads the source again from the start: a read error of the sound's side is retried.
    std::fprintf(stderr, "player: the system player %s at the start (at %.2f s of %.2f s); playing in software\n", what,
                 m_hwView->currentPlaybackTime(), m_hwView->duration());
    m_isHybrid = m_isQuicktime = 0;
    QPointer<KSMainPlayer> self(this);
    platform::dispatchMain([self] {
        if (self && !self->m_closed.load()) self->decodingModeChange();
    });
    return true;
}

void KSMainPlayer::systemPlayerFailed(const QString& why) {
    std::fprintf(stderr, "player: the system player failed at %.1f s: %s\n",
                 m_hwView ? m_hwView->currentPlaybackTime() : 0.0f, why.toUtf8().constData());
    if (handOverToSoftwareAtStart("failed")) return;
    ks_decoder_ctx* ctx = m_decoder.load();
    if (m_isNetwork || ks_source_failed(ctx)) {
        sourceBrokeOff();
        return;
    }
    removeIndicator();
    pause();
    tellParentLater(&KSMainPlayerParent::playbackError);
}

void KSMainPlayer::reachEnd() {
    ks_decoder_ctx* ctx = m_decoder.load();
    if (handOverToSoftwareAtStart("ended")) return;
    if (ks_source_failed(ctx)) {
        // The source broke off: no end, the file keeps its place and the screen says what happened.
        sourceBrokeOff();
        return;
    }
    // A network file that ends well before its length sent what does not play (a server sending noise in place of
    // the file): that is no end either. Only a length the file tells counts: one guessed from the bit rate (an MP3
    // without a header that says it) is no promise, nor is the stand-in length of six hours of a stream without one.
    const float length = ctx && !ctx->durationEstimated ? ctx->duration.load() : 0;
    const float reached = m_hwView ? m_hwView->currentPlaybackTime()
                                   : std::max(currentPlaybackTime(), m_picturesShown > 0 ? m_lastShownTime : 0.0f);
    if (ctx && m_isNetwork && !m_isBrowserPlay && length > 0 && length < 21600.0f && reached >= 0 &&
        reached + std::max(2.0f, 0.05f * length) < length) {
        std::fprintf(stderr, "player: the network file ended at %.1f s of %.1f s\n", reached, length);
        sourceBrokeOff();
        return;
    }
    m_atEnd = true;
    if (!m_src.url.empty()) {
        if (FileInfo* info = CreateFileInfoWithLock(m_src.url.c_str(), m_isBrowserPlay ? 1 : 0)) {
            info->playDone = 1.0f;
            info->playPosition = 0;
            ReleaseFileInfoWithUnlock();
        }
    }
    removeIndicator();
    pause();
    tellParentLater(&KSMainPlayerParent::reachEnd);
    idleTimerDisable(false);
}

void KSMainPlayer::tellParentLater(void (KSMainPlayerParent::*call)()) {
    if (!m_parent) return;
    KSMainPlayerParent* parent = m_parent;
    QPointer<KSMainPlayer> self(this);
    platform::dispatchMain([self, parent, call] {
        if (self && self->m_parent == parent) (parent->*call)();
    });
}

void KSMainPlayer::willRelease() {
    if (!m_ar || !m_openDone.load()) return;
    ar_release(m_ar);
    m_ar = nullptr;
}

void KSMainPlayer::wait_completion() {
    std::printf("wait completion\n");
    std::fflush(stdout);
}

void KSMainPlayer::closePlayer() {
    keepAskedRate();
    if (m_hwView) {
        m_hwView->pause();
        m_hwView->closeHwView();
    }
    if (m_picturesShown > 0) {
        // What the frame loop showed while playing: how smooth it was can be read from the console.
        std::printf("playback: %d pictures shown from %.3f s to %.3f s of media, %d dropped when due\n",
                    m_picturesShown, m_firstShownTime, m_lastShownTime, m_droppedPictures);
        std::fflush(stdout);
    }
    if (ksPlayerServices().setPlayingTime)
        ksPlayerServices().setPlayingTime(static_cast<float>(static_cast<int>(m_runningTicks / 60)));
    set_boost_time(0);
    endSeekThread();
    endSoundCatchUp();
    platform::NotificationCenter::defaultCenter().removeObserver(this);
    m_observing = false;
    removeRouteListener();
    platform::cancelPerforms(this);
    m_closed = true;
    m_abortOpen = 1;
    ks_preopen_cancel(m_preopen.exchange(nullptr));
    m_parent = nullptr;
    // While the open thread still runs, it owns the renderer and nothing has played: release frees what it made.
    const bool opening = !m_openDone.load();
    // A change of mode on the open thread leaves the position where it was.
    if (!opening || m_switchingMode.load()) writePlayPosition();
    if (!opening) willRelease();
    releaseDisplayLink();
    if (m_seekThread.joinable() && !m_seekRunning.load()) m_seekThread.join();
    if (ks_decoder_ctx* ctx = m_decoder.load()) {
        m_audioThreadRunning = false;
        ks_should_release_decoder(ctx);
        if (m_backgroundThread.joinable()) {
            ctx->demuxRunning = 0;
            ks_wake(ctx);
        }
    }
    for (auto& c : m_captionView)
        if (c && c->view()) c->view()->hide();
    hide();
    removeIndicator();
    idleTimerDisable(false);
}

// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"

#include "engine/KSView1.h"

#include "engine/KSMainPlayer.h"
#include "engine/RenderView.h"
#include "engine/media_info.h"
#include "platform/av/LoopbackSource.h"
#include "platform/av/SystemPlayer.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "shell/ScreenFacts.h"
#include "shell/SettingValue.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include <QFileInfo>
#include <QPaintEvent>
#include <QPainter>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

// ---- the pictures ----

namespace {

// The AVPixelFormat of a mapped picture's planes; `swapChroma` for the one that stores V before U.
AVPixelFormat avFormatOf(QVideoFrameFormat::PixelFormat f, bool* swapChroma) {
    *swapChroma = f == QVideoFrameFormat::Format_YV12;
    switch (f) {
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YV12:
        return AV_PIX_FMT_YUV420P;
    case QVideoFrameFormat::Format_YUV422P:
        return AV_PIX_FMT_YUV422P;
    case QVideoFrameFormat::Format_YUV420P10:
        return AV_PIX_FMT_YUV420P10LE;
    case QVideoFrameFormat::Format_NV12:
        return AV_PIX_FMT_NV12;
    case QVideoFrameFormat::Format_NV21:
        return AV_PIX_FMT_NV21;
    case QVideoFrameFormat::Format_P010:
        return AV_PIX_FMT_P010LE;
    case QVideoFrameFormat::Format_P016:
        return AV_PIX_FMT_P016LE;
    case QVideoFrameFormat::Format_UYVY:
        return AV_PIX_FMT_UYVY422;
    case QVideoFrameFormat::Format_YUYV:
        return AV_PIX_FMT_YUYV422;
    default:
        return AV_PIX_FMT_NONE;
    }
}

int avColorspaceOf(QVideoFrameFormat::ColorSpace c) {
    switch (c) {
    case QVideoFrameFormat::ColorSpace_BT601:
        return AVCOL_SPC_SMPTE170M;
    case QVideoFrameFormat::ColorSpace_BT709:
        return AVCOL_SPC_BT709;
    case QVideoFrameFormat::ColorSpace_BT2020:
        return AVCOL_SPC_BT2020_NCL;
    default:
        return AVCOL_SPC_UNSPECIFIED;
    }
}

void releaseMapped(void* opaque, uint8_t*) {
    auto* frame = static_cast<QVideoFrame*>(opaque);
    frame->unmap();
    delete frame;
}

// A frame whose planes are the mapped picture's, holding it (mapped) until the last reference goes.
AVFrame* wrapMapped(const QVideoFrame& picture) {
    auto* held = new QVideoFrame(picture);
    bool swap = false;
    const AVPixelFormat format = avFormatOf(held->pixelFormat(), &swap);
    if (format == AV_PIX_FMT_NONE || !held->map(QVideoFrame::ReadOnly)) {
        delete held;
        return nullptr;
    }
    AVFrame* f = av_frame_alloc();
    AVBufferRef* hold = f ? av_buffer_create(nullptr, 0, releaseMapped, held, AV_BUFFER_FLAG_READONLY) : nullptr;
    if (!hold) {
        av_frame_free(&f);
        releaseMapped(held, nullptr);
        return nullptr;
    }
    f->buf[0] = hold;
    f->format = format;
    f->width = held->width();
    f->height = held->height();
    for (int i = 0; i < std::min(held->planeCount(), 3); ++i) {
        f->data[i] = const_cast<uint8_t*>(static_cast<const QVideoFrame*>(held)->bits(i));
        f->linesize[i] = held->bytesPerLine(i);
    }
    if (swap) {
        std::swap(f->data[1], f->data[2]);
        std::swap(f->linesize[1], f->linesize[2]);
    }
    return f;
}

// Planes the surfaces do not read as they are (interleaved chroma, packed YUV) become planar 4:2:0 first, in a frame
// kept for the next picture.
AVFrame* toPlanar(AVFrame* in) {
    static thread_local AVFrame* out = nullptr;
    static thread_local SwsContext* sws = nullptr;
    const AVPixelFormat to = in->format == AV_PIX_FMT_P010LE || in->format == AV_PIX_FMT_P016LE ? AV_PIX_FMT_YUV420P10LE
                                                                                                : AV_PIX_FMT_YUV420P;
    sws = sws_getCachedContext(sws, in->width, in->height, static_cast<AVPixelFormat>(in->format), in->width,
                               in->height, to, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws) return nullptr;
    if (!out) out = av_frame_alloc();
    if (!out) return nullptr;
    if (out->width != in->width || out->height != in->height || out->format != to || !av_frame_is_writable(out)) {
        av_frame_unref(out);
        out->format = to;
        out->width = in->width;
        out->height = in->height;
        if (av_frame_get_buffer(out, 0) < 0) return nullptr;
    }
    if (sws_scale(sws, in->data, in->linesize, 0, in->height, out->data, out->linesize) <= 0) return nullptr;
    return av_frame_clone(out);
}

} // namespace

bool presentVideoFrame(const QVideoFrame& picture, const StreamPictureInfo& info, RenderView* surface) {
    if (!surface || !picture.isValid()) return false;
    AVFrame* f = wrapMapped(picture);
    if (!f) {
        static bool told = false;
        if (!told)
            std::fprintf(stderr, "player: the system player's pictures cannot be read (format %d)\n",
                         static_cast<int>(picture.pixelFormat()));
        told = true;
        return false;
    }
    const QVideoFrameFormat format = picture.surfaceFormat();
    const int ownColorspace = avColorspaceOf(format.colorSpace());
    const bool ownFull = format.colorRange() == QVideoFrameFormat::ColorRange_Full;
    // The file's own tags, as software mode reads them; a picture of a source the core has not opened says itself.
    f->colorspace = static_cast<AVColorSpace>(info.known ? info.colorspace : ownColorspace);
    const bool fullRange = info.known ? ks_full_range(info.format, info.colorRange) : ownFull;
    if (!ks_surface_layout(f->format, nullptr)) {
        AVFrame* planar = toPlanar(f);
        if (planar) planar->colorspace = f->colorspace;
        av_frame_free(&f);
        if (!(f = planar)) return false;
    }
    if (surface->pictureWidth() != f->width || surface->pictureHeight() != f->height) {
        surface->setFormat(f->width, f->height, f->linesize[0], info.aspect);
        surface->layoutSubviews();
    }
    surface->updateFrame(f, fullRange);
    av_frame_free(&f);
    return true;
}

// ---- the layer view ----

KestrelView1::KestrelView1(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_surface = new RenderView(this);
    m_surface->setObjectName(QStringLiteral("systemPlayerSurface"));
    m_surface->initRenderer();
    m_surface->setFillMode(m_gravity);
}

void KestrelView1::setPlayer(platform::SystemPlayer* player) {
    if (m_player) m_player->disconnect(this);
    m_player = player;
    // Queued to this thread: the player announces its pictures from its own.
    if (player) connect(player, &platform::SystemPlayer::frameArrived, this, &KestrelView1::showNewest);
}

void KestrelView1::showNewest() {
    if (!m_player || isHidden()) return;
    QVideoFrame frame;
    if (!m_player->takeFrame(&frame)) return;
    if (presentVideoFrame(frame, m_info, m_surface)) m_surface->render();
}

void KestrelView1::setVideoFillMode(int gravity) {
    m_gravity = gravity;
    m_surface->setScalingMode(gravity);
}

void KestrelView1::setFlip(bool horizontal, bool vertical) {
    m_surface->setFlip(horizontal, vertical);
}

void KestrelView1::resizeEvent(QResizeEvent*) {
    m_surface->layoutSubviews();
}

void KestrelView1::paintEvent(QPaintEvent* event) {
    // Around the picture (the surface is a child on top).
    QPainter(this).fillRect(event->rect(), Qt::black);
}

// ---- the view ----

KSView1::KSView1(KSMainPlayer* parentObject, QWidget* view) : QWidget(view), m_parentObject(parentObject) {
    setObjectName(QStringLiteral("hwView"));
    if (view) setGeometry(view->rect());
    QPointer<KSView1> self(this);
    platform::dispatchMain([self] {
        if (self) self->lower();
    });
}

KSView1::~KSView1() {
    closeHwView();
    if (m_playerLayerView) m_playerLayerView->setPlayer(nullptr);
    // A playing 4K pipeline takes a tenth of a second and more to go down: not on this thread, where the next file
    // opens.
    platform::SystemPlayer::dispose(std::move(m_player));
}

void KSView1::setURL(const QString& url, int hybrid, const QVariant&) {
    m_url = url;
    QUrl u(url);
    if (u.scheme().isEmpty()) u = QUrl::fromLocalFile(url);
    // The platform player takes absolute file URLs only.
    if (u.isLocalFile()) u = QUrl::fromLocalFile(QFileInfo(u.toLocalFile()).absoluteFilePath());
    m_pictureInfo = streamPictureInfo();
    // In hybrid mode the URL is the loopback server's, and every path of its stream starts with the stream's name.
    platform::setOwnStreamPath(hybrid ? u.path().section(QLatin1Char('/'), 0, 1).toStdString() : std::string());
    m_player = std::make_unique<platform::SystemPlayer>(u, m_pictureInfo.pixelsPerSecond);
    // AirPlay video would be allowed outside hybrid mode; it does not exist here.
    m_isHybrid = hybrid + 1;
    // Playing starts at the speed of 1 (set below); giving the player its rate now spares the stream a reload when
    // play starts.
    m_player->setInitialRate(1.0 / m_isHybrid);
    if (ks_system_version() >= 5.01f && m_initialPlaybackTime > 0) m_player->seek(m_initialPlaybackTime / m_isHybrid);
    connect(m_player.get(), &platform::SystemPlayer::didPlayToEnd, this, &KSView1::playerItemDidReachEnd);
    connect(m_player.get(), &platform::SystemPlayer::failedToPlayToEnd, this, &KSView1::playerItemFailed);
    connect(m_player.get(), &platform::SystemPlayer::statusChanged, this, &KSView1::statusChanged);
    connect(m_player.get(), &platform::SystemPlayer::bufferStateChanged, this, &KSView1::bufferStateChanged);
    connect(m_player.get(), &platform::SystemPlayer::rateChanged, this, [this] {
        if (!m_willClose) platform::NotificationCenter::defaultCenter().post("PlaybackRateChanged");
    });
    m_playbackRate = 1.0f;
    m_playerLayerView = new KestrelView1(this);
    m_playerLayerView->setGeometry(rect());
    m_playerLayerView->setPictureInfo(m_pictureInfo);
    m_playerLayerView->setPlayer(m_player.get());
    m_playerLayerView->setFlip(m_flipX, m_flipY);
    if (m_colorControlEnabled) {
        m_videoOutput = true;
        m_playerLayerView->hide();
    }
    QPointer<KSView1> self(this);
    platform::dispatchMain([self] {
        if (self && self->m_playerLayerView) {
            self->m_playerLayerView->lower();
            if (!self->m_videoOutput) self->m_playerLayerView->show();
        }
    });
}

void KSView1::closeHwView() {
    m_parentObject = nullptr;
    if (m_playerLayerView) m_playerLayerView->setPlayer(nullptr);
    if (m_player) {
        m_player->disconnect(this);
        m_player->setRate(0);
    }
    m_willClose = 1;
}

float KSView1::duration() {
    return m_player ? static_cast<float>(m_player->duration() * m_isHybrid) : 0;
}

float KSView1::currentPlaybackTime() {
    return m_player ? static_cast<float>(m_player->currentTime() * m_isHybrid) : 0;
}

RenderView* KSView1::render() const {
    return m_render;
}

void KSView1::setRender(RenderView* render) {
    m_render = render;
}

QImage KSView1::captureImage() {
    if (!m_player || m_url.isEmpty() || m_isHybrid == 2) return QImage();
    const QUrl u(m_url);
    const QString source = u.scheme().isEmpty() ? m_url : u.isLocalFile() ? u.toLocalFile() : m_url;
    int width = 0, height = 0;
    uint8_t* rgb = ks_decode_thumbnail_frame(source.toUtf8().constData(), nullptr, &width, &height, nullptr,
                                             currentPlaybackTime(), nullptr);
    if (!rgb) return QImage();
    return QImage(
        rgb, width, height, width * 3, QImage::Format_RGB888, [](void* p) { std::free(p); }, rgb);
}

bool KSView1::seekSettled() {
    return !m_player || m_player->seekSettled();
}

void KSView1::setCurrentPlaybackTime(float t) {
    if (!m_player) return;
    const float d = duration();
    if (d > 0 && t > d - 10) t = d - 10;
    if (t < 0) t = 0;
    m_reachEnd = 0;
    // To the millisecond: a seek to a segment's first picture a few milliseconds early lands in the segment before.
    m_player->seek(std::round(t * 1000 / m_isHybrid) / 1000.0);
}

double KSView1::playerRate() const {
    return m_player ? m_player->rate() : 0;
}

void KSView1::setCurrentPlaybackRate(float rate) {
    m_playbackRate = rate;
    if (m_player && m_player->rate() > 0) m_player->setRate((rate + m_boostTime) / m_isHybrid);
}

bool KSView1::rateChangeHoldsPicture() {
    return !m_player || m_player->rateChangeSeeked();
}

bool KSView1::rateChangesInPlace() {
    return m_player && m_player->takesRateInPlace();
}

void KSView1::setBoostTime(float boost) {
    if (boost == m_boostTime) return;
    m_boostTime = boost;
    setCurrentPlaybackRate(m_playbackRate);
}

void KSView1::play() {
    m_boostTime = 0;
    if (m_player) m_player->setRate(m_playbackRate / m_isHybrid);
}

void KSView1::pause() {
    if (m_player) m_player->setRate(0);
}

void KSView1::setScalingMode(int mode) {
    if (mode == 1 && std::lround(shell::currentScreenHeight()) == 568) mode = 2;
    m_scalingMode = mode;
    if (mode < 0 || mode > 2 || !m_playerLayerView) return;
    m_playerLayerView->setVideoFillMode(mode);
}

void KSView1::flushBufferIfNeeded(float t) {
    // Re-seeking outside the buffered range makes the player load the segments again, with the new audio or
    // subtitle choice. The platform player here keeps no range of its own to drop, so a seek to the same time
    // is all that is needed.
    if (m_isHybrid != 2 || ks_system_version() < 8 || !m_player) return;
    if (t <= 0) t = currentPlaybackTime();
    m_player->cancelPendingSeeks();
    m_player->seek(t / m_isHybrid);
}

bool KSView1::updateFrame(RenderView* surface) {
    if (!m_videoOutput || !m_player || !surface) return false;
    QVideoFrame frame;
    return m_player->takeFrame(&frame) && presentVideoFrame(frame, m_pictureInfo, surface);
}

StreamPictureInfo KSView1::streamPictureInfo() const {
    StreamPictureInfo info;
    ks_decoder_ctx* ctx = m_parentObject ? m_parentObject->decoder() : nullptr;
    AVFormatContext* fc = ctx ? ctx->formatContext : nullptr;
    const int index = fc ? av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0) : -1;
    if (index < 0) return info;
    const AVCodecParameters* par = fc->streams[index]->codecpar;
    info.known = true;
    info.colorspace = par->color_space;
    info.colorRange = par->color_range;
    info.format = par->format;
    const AVRational sar = av_guess_sample_aspect_ratio(fc, fc->streams[index], nullptr);
    info.aspect = sar.num > 0 && sar.den > 0 ? static_cast<float>(av_q2d(sar)) : 1.0f;
    const AVRational rate = fc->streams[index]->avg_frame_rate;
    if (rate.num > 0 && rate.den > 0) info.pixelsPerSecond = static_cast<double>(par->width) * par->height * av_q2d(rate);
    return info;
}

void KSView1::enableColorControl(bool on) {
    m_colorControlEnabled = on ? 1 : 0;
    m_videoOutput = on;
    if (m_playerLayerView) m_playerLayerView->setHidden(on);
}

QSize KSView1::getDimension() {
    // The platform player has no tracks listed before the picture to switch off: it gives the natural size only.
    const QSize s = m_player ? m_player->naturalSize() : QSize();
    return s.isValid() && !s.isEmpty() ? s : QSize(320, 240);
}

bool KSView1::isAirPlay() {
    if (GetGlobalValue()->airPlayMute.load()) {
        GetGlobalValue()->airPlayMute = 0;
        QPointer<KSView1> self(this);
        platform::dispatchMain([self] {
            if (self) self->disableAudio();
        });
    }
    return false;
}

void KSView1::disableAudio() {
    // The platform player is made without an audio output: its sound never plays, so the engine's is the only one.
}

void KSView1::enableQuicktimeSubtitle(bool on) {
    // The player's own subtitle track; the engine's caption views show the captions in every mode, and this player
    // takes no text style rules.
    if (!m_player || m_player->subtitleTrackCount() == 0) return;
    m_player->setActiveSubtitleTrack(on ? 0 : -1);
}

void KSView1::statusChanged() {
    if (m_willClose || !m_player) return;
    auto& nc = platform::NotificationCenter::defaultCenter();
    if (m_player->status() == platform::SystemPlayer::StatusFailed) {
        m_isInitialized = 1;
        std::fprintf(stderr, "player: the system player cannot open the file (%s)\n",
                     m_player->errorString().toLocal8Bit().constData());
        nc.post("NotificationLoadResult", QString("0"));
        return;
    }
    if (m_player->status() != platform::SystemPlayer::StatusReadyToPlay || m_isInitialized) return;
    if (m_initialPlaybackTime > 0 && std::fabs(currentPlaybackTime() - m_initialPlaybackTime) > 10)
        m_player->seek(m_initialPlaybackTime / m_isHybrid);
    m_initialPlaybackTime = -1;
    disableAudio();
    if (m_shouldAutoplay) play();
    m_isInitialized = 1;
    nc.post("NotificationLoadResult", QString("1"));
}

void KSView1::bufferStateChanged() {
    if (m_willClose || !m_player) return;
    if (m_player->playbackBufferEmpty() && !m_player->playbackLikelyToKeepUp())
        m_loadState |= 4;
    else
        m_loadState &= ~4;
    if (m_player->playbackLikelyToKeepUp()) {
        m_loadState |= 2;
        disableAudio();
    } else {
        m_loadState &= ~2;
    }
    platform::NotificationCenter::defaultCenter().post("LoadStatusChanged");
}

void KSView1::playerItemDidReachEnd() {
    if (m_parentObject) m_parentObject->reachEnd();
    m_reachEnd = 1;
}

void KSView1::playerItemFailed() {
    // A failure is no end: the playback object says so (and keeps the file where it stopped).
    if (m_parentObject) m_parentObject->systemPlayerFailed(m_player ? m_player->errorString() : QString());
    m_reachEnd = 1;
}

void KSView1::setFlip(bool horizontal, bool vertical) {
    m_flipX = horizontal;
    m_flipY = vertical;
    if (m_playerLayerView) m_playerLayerView->setFlip(horizontal, vertical);
}

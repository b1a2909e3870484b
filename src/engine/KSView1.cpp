// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"

#include "engine/KSView1.h"

#include "engine/KSMainPlayer.h"
#include "engine/RenderView.h"
#include "platform/av/SystemPlayer.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Mirror.h"
#include "shell/ScreenFacts.h"
#include "shell/SettingValue.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <QFileInfo>
#include <QPainter>
#include <QUrl>
#include <cmath>
#include <vector>

// ---- the layer view ----

KestrelView1::KestrelView1(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void KestrelView1::setPlayer(platform::SystemPlayer* player) {
    if (m_player) m_player->disconnect(this);
    m_player = player;
    if (player) connect(player, &platform::SystemPlayer::frameArrived, this, [this] { update(); });
    update();
}

void KestrelView1::setVideoFillMode(int gravity) {
    m_gravity = gravity;
    setGeometry(geometry()); // lay out again
    update();
}

QRect KestrelView1::pictureRect(QSize picture) const {
    const QRect r = rect();
    if (picture.isEmpty() || m_gravity == Resize) return r;
    QSize s = picture.scaled(r.size(), m_gravity == ResizeAspectFill ? Qt::KeepAspectRatioByExpanding
                                                                      : Qt::KeepAspectRatio);
    return QRect((r.width() - s.width()) / 2, (r.height() - s.height()) / 2, s.width(), s.height());
}

void KestrelView1::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
    if (!m_player) return;
    const QVideoFrame frame = m_player->lastFrame();
    if (!frame.isValid()) return;
    const QImage image = frame.toImage();
    if (image.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setTransform(platform::mirrorTransform(this), true);
    p.drawImage(pictureRect(image.size()), image);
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
    m_player.reset();
}

void KSView1::setURL(const QString& url, int hybrid, const QVariant&) {
    m_url = url;
    QUrl u(url);
    if (u.scheme().isEmpty()) u = QUrl::fromLocalFile(url);
    // The platform player takes absolute file URLs only.
    if (u.isLocalFile()) u = QUrl::fromLocalFile(QFileInfo(u.toLocalFile()).absoluteFilePath());
    m_player = std::make_unique<platform::SystemPlayer>(u);
    // AirPlay video would be allowed outside hybrid mode; it does not exist here.
    m_isHybrid = hybrid + 1;
    // Playing starts at the speed of 1 (set below); giving the player its rate now spares the stream a reload when
    // play starts.
    m_player->setInitialRate(1.0 / m_isHybrid);
    if (ks_system_version() >= 5.01f && m_initialPlaybackTime > 0)
        m_player->seek(m_initialPlaybackTime / m_isHybrid);
    connect(m_player.get(), &platform::SystemPlayer::didPlayToEnd, this, &KSView1::playerItemDidReachEnd);
    connect(m_player.get(), &platform::SystemPlayer::failedToPlayToEnd, this, &KSView1::playerItemDidReachEnd);
    connect(m_player.get(), &platform::SystemPlayer::statusChanged, this, &KSView1::statusChanged);
    connect(m_player.get(), &platform::SystemPlayer::bufferStateChanged, this, &KSView1::bufferStateChanged);
    connect(m_player.get(), &platform::SystemPlayer::rateChanged, this, [this] {
        if (!m_willClose) platform::NotificationCenter::defaultCenter().post("PlaybackRateChanged");
    });
    m_playbackRate = 1.0f;
    m_playerLayerView = new KestrelView1(this);
    m_playerLayerView->setGeometry(rect());
    m_playerLayerView->setPlayer(m_player.get());
    platform::setMirror(m_playerLayerView, m_flipX, m_flipY);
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

bool KSView1::seekSettled() {
    return !m_player || m_player->seekSettled();
}

void KSView1::setCurrentPlaybackTime(float t) {
    if (!m_player) return;
    const float d = duration();
    if (d > 0 && t > d - 10) t = d - 10;
    if (t < 0) t = 0;
    m_reachEnd = 0;
    m_player->seek(std::round(t * 100 / m_isHybrid) / 100.0);
}

double KSView1::playerRate() const {
    return m_player ? m_player->rate() : 0;
}

void KSView1::setCurrentPlaybackRate(float rate) {
    m_playbackRate = rate;
    if (m_player && m_player->rate() > 0) m_player->setRate((rate + m_boostTime) / m_isHybrid);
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
    if (!m_player->takeFrame(&frame)) return false;
    const QImage image = frame.toImage().convertToFormat(QImage::Format_RGB32);
    if (image.isNull()) return false;
    const int w = image.width() & ~1, h = image.height() & ~1;
    if (w <= 0 || h <= 0) return false;
    std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(w / 2) * (h / 2)),
        v(static_cast<size_t>(w / 2) * (h / 2));
    SwsContext* sws =
        sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return false;
    const uint8_t* src[1] = {image.constBits()};
    const int srcStride[1] = {static_cast<int>(image.bytesPerLine())};
    uint8_t* dst[3] = {y.data(), u.data(), v.data()};
    const int dstStride[3] = {w, w / 2, w / 2};
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);
    if (surface->pictureWidth() != w || surface->pictureHeight() != h)
        surface->setFormat(w, h, w, static_cast<float>(w) / h);
    surface->updateTextureYUV(y.data(), u.data(), v.data(), w, w / 2, w / 2);
    return true;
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

void KSView1::setFlip(bool horizontal, bool vertical) {
    m_flipX = horizontal;
    m_flipY = vertical;
    if (m_playerLayerView) platform::setMirror(m_playerLayerView, horizontal, vertical);
}

// The core's headers before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"
#include "engine/media_info.h"
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include "player/InfoViewController.h"

#include "engine/KSMainPlayer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Animate.h"
#include "platform/ui/Switch.h"
#include "player/PlayerHost.h"
#include "shell/ExtChecker.h"
#include "shell/SettingValue.h"

#include <QFileInfo>
#include <algorithm>

// ---------------------------------------------------------------------------------------------------------------
// Row texts

namespace mediainfo {

// Above two channels the last one is counted as the bass channel: 6 gives "5.1 Ch" and 8 gives
// "7.1 Ch", while 2 gives "2 CH".
QString channelText(int channels) {
    return channels <= 2 ? QString::asprintf("%d CH", channels) : QString::asprintf("%d.1 Ch", channels - 1);
}

QString audioCodecText(const QString& shortName, int channels, const QString& unsupported) {
    QString text = shortName.toUpper() + QLatin1Char(' ') + channelText(channels);
    // EAC3 has to be replaced before AC3, which it contains; in the other order it would turn into
    // "EDolby Digital". With six channels "eac3" becomes "Dolby Digital Plus 5.1 Ch".
    text.replace(QLatin1String("EAC3"), QLatin1String("Dolby Digital Plus"));
    text.replace(QLatin1String("AC3"), QLatin1String("Dolby Digital"));
    const QString lower = shortName.toLower();
    if (lower == QLatin1String("dts") || lower == QLatin1String("truehd"))
        text += QStringLiteral(" (%1)").arg(unsupported);
    return text;
}

// The number is printed as passed in, and only if there is more than one stream: position 0 of 2
// with "eng" gives "0 : eng ". An empty language falls back to the default text.
QString audioStreamText(int position, int count, const QString& language, const QString& defaultText) {
    QString text;
    if (count >= 2) text = QString::asprintf("%d :", position);
    text += QLatin1Char(' ') + (language.isEmpty() ? defaultText : language) + QLatin1Char(' ');
    return text;
}

QString delayText(float seconds) {
    return QString::asprintf("%3.1f", seconds);
}

namespace {

// Integer division drops the remainder, so 128500 shows as "128 kb/s". An unknown rate of 0 gives
// an empty string, which joined() leaves out together with its separator.
QString bitRateText(int64_t bitRate) {
    return bitRate > 0 ? QString::asprintf("%lld kb/s", static_cast<long long>(bitRate / 1000)) : QString();
}

QString joined(const QStringList& parts) {
    QStringList kept;
    for (const QString& p : parts)
        if (!p.isEmpty()) kept << p;
    return kept.join(QStringLiteral(" \u00B7 "));
}

// The buffer starts zeroed and is read only if ks_get_lang reports success; otherwise the empty
// result makes audioStreamText use its default text.
QString streamLanguage(ks_decoder_ctx* ctx, int index) {
    char lang[32] = {};
    return ks_get_lang(ctx, index, lang) ? QString::fromUtf8(lang) : QString();
}

} // namespace

// Collects the texts for the video page from the decoder's open format context. Without a context
// the rows stay as default-constructed, so callers need no check of their own. systemMode affects
// only the codec name.
VideoRows videoRows(ks_decoder_ctx* ctx, bool systemMode) {
    VideoRows rows;
    if (!ctx || !ctx->formatContext) return rows;
    // A negative selection means no video stream is chosen yet, so the first one is described
    // instead.
    int index = ctx->selectedStream[KS_VIDEO].load();
    if (index < 0) index = ks_get_stream(ctx, KS_VIDEO, 0);
    AVFormatContext* fmt = ctx->formatContext;
    // Files without video end here and still show the container's name and total bit rate. The
    // upper bound also protects the streams array access below.
    if (index < 0 || index >= static_cast<int>(fmt->nb_streams)) {
        rows.codec = QStringLiteral("no video channel");
        rows.details = joined({QString::fromUtf8(fmt->iformat->name), bitRateText(fmt->bit_rate)});
        return rows;
    }
    rows.hasVideo = true;
    AVStream* st = fmt->streams[index];
    const AVCodecParameters* par = st->codecpar;
    AVCodecContext* cc = ctx->codecContext[KS_VIDEO];
    // The long name is taken from an open decoder only. Otherwise the codec id's short descriptor
    // name is used, and if that is missing in system mode, H.264 is shown.
    if (cc && avcodec_is_open(cc) && cc->codec && cc->codec->long_name) {
        rows.codec = QString::fromUtf8(cc->codec->long_name);
    } else {
        const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
        rows.codec = d ? QString::fromUtf8(d->name) : QString();
        if (rows.codec.size() < 2 && systemMode) rows.codec = QStringLiteral("H.264");
    }
    // FFmpeg returns null for an unknown pixel format, which must not reach %s, so an empty string
    // takes its place.
    const char* pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
    rows.resolution =
        QString::asprintf("%d x %d %s", par->width, par->height, QByteArray(pix ? pix : "").toUpper().constData());
    QString fps;
    // Both parts must be positive, because an unknown rate can be 0/0 and the division would have
    // no meaning. Three significant digits round 24000/1001 to "24 fps".
    if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
        fps = QString::asprintf("%.3g fps", av_q2d(st->avg_frame_rate));
    // The stream's own bit rate is preferred; if it is 0, the rate of the whole container is
    // shown.
    rows.details = joined(
        {QString::fromUtf8(fmt->iformat->name), fps, bitRateText(par->bit_rate ? par->bit_rate : fmt->bit_rate)});
    return rows;
}

// Builds one row per audio stream, holding copied values, so the rows stay valid after the decoder
// changes.
QVector<AudioRow> audioRows(ks_decoder_ctx* ctx) {
    QVector<AudioRow> rows;
    if (!ctx || !ctx->formatContext) return rows;
    const QString unsupported = platform::localized(QStringLiteral("Unsupported"));
    const QString fallback = platform::localized(QStringLiteral("Default"));
    const int count = ctx->streamCount[KS_AUDIO].load();
    for (int n = 0; n < count; ++n) {
        // n counts audio streams only, while index is the position among all streams of the
        // container: with video at 0 and audio at 1 and 2, n = 1 gives index 2.
        const int index = ks_get_stream(ctx, KS_AUDIO, n);
        if (index < 0) continue;
        const AVCodecParameters* par = ctx->formatContext->streams[index]->codecpar;
        const AVCodecDescriptor* d = avcodec_descriptor_get(par->codec_id);
        AudioRow row;
        row.streamIndex = index;
        row.shortName = d ? QString::fromUtf8(d->name) : QString();
        row.channels = par->ch_layout.nb_channels;
        row.sampleRate = par->sample_rate;
        row.bitRate = par->bit_rate;
        row.codec = audioCodecText(row.shortName, row.channels, unsupported);
        row.label = audioStreamText(n, count, streamLanguage(ctx, index), fallback);
        row.details = joined(
            {row.sampleRate > 0 ? QString::asprintf("%d Hz", row.sampleRate) : QString(), bitRateText(row.bitRate)});
        rows << row;
    }
    return rows;
}

} // namespace mediainfo

// ---------------------------------------------------------------------------------------------------------------
// The popup

InfoViewController::InfoViewController(PlayerHost* parent)
    : PopupViewController(QStringLiteral("InfoViewController"), parent) {}

// Looked up on every call instead of being stored, because the player can appear or go while the
// popup is open. Callers have to expect null.
KSMainPlayer* InfoViewController::player() const {
    return parentHost() ? parentHost()->player() : nullptr;
}

QLabel* InfoViewController::label(const char* name) const {
    return const_cast<InfoViewController*>(this)->view()->findChild<QLabel*>(QLatin1String(name));
}

// Creates the widgets and connects them but fills in no stream data; viewDidLoad and the two page
// methods do that, so they depend on the members set here.
QWidget* InfoViewController::buildContent(QWidget* view) {
    const bool pad = platform::Device::current().isPad();
    auto* panel = new QWidget(view);
    panel->setGeometry(0, pad ? 90 : 60, 320, 250);
    m_videoButton = makeButton("videoButton", platform::localized(QStringLiteral("Video")), panel, true);
    m_videoButton->setGeometry(12, 8, 90, 30);
    m_audioButton = makeButton("audioButton", platform::localized(QStringLiteral("Audio")), panel, true);
    m_audioButton->setGeometry(108, 8, 90, 30);
    m_filenameLabel = makeLabel("filenameLabel", QString(), panel, 14);
    m_filenameLabel->setGeometry(12, 44, 296, 22);

    m_videoView = new QWidget(panel);
    m_videoView->setObjectName(QStringLiteral("videoView"));
    m_videoView->setGeometry(0, 70, 320, 96);
    m_videoCodecName = makeLabel("videoCodecName", QString(), m_videoView, 13);
    m_videoCodecName->setGeometry(12, 0, 296, 22);
    m_videoResolution = makeLabel("videoResolution", QString(), m_videoView, 13);
    m_videoResolution->setGeometry(12, 26, 296, 22);
    m_videoDetails = makeLabel("videoDetails", QString(), m_videoView, 12);
    m_videoDetails->setGeometry(12, 52, 296, 22);

    m_audioView = new QWidget(panel);
    m_audioView->setObjectName(QStringLiteral("audioView"));
    // The audio page starts at the same place as the video page, so one must be hidden while the
    // other shows. It ends at y = 180, above the decoding row at 206.
    m_audioView->setGeometry(0, 70, 320, 110);
    m_audioPrev = makeButton("audioPrev", QStringLiteral("\u25C0"), m_audioView);
    m_audioPrev->setGeometry(12, 0, 36, 28);
    m_currentAudioLabel = makeLabel("currentAudioLabel", QString(), m_audioView, 13);
    m_currentAudioLabel->setAlignment(Qt::AlignCenter);
    m_currentAudioLabel->setGeometry(52, 0, 216, 28);
    m_audioNext = makeButton("audioNext", QStringLiteral("\u25B6"), m_audioView);
    m_audioNext->setGeometry(272, 0, 36, 28);
    m_audioCodecLabel = makeLabel("audioCodecLabel", QString(), m_audioView, 13);
    m_audioCodecLabel->setGeometry(12, 32, 296, 22);
    m_audioDetails = makeLabel("audioDetails", QString(), m_audioView, 12);
    m_audioDetails->setGeometry(12, 54, 296, 20);
    auto* minus = makeButton("delayMinus", QStringLiteral("\u22120.1"), m_audioView);
    minus->setGeometry(12, 78, 60, 30);
    m_delayLabel = makeLabel("delayLabel", QString(), m_audioView, 14);
    m_delayLabel->setAlignment(Qt::AlignCenter);
    m_delayLabel->setGeometry(76, 78, 60, 30);
    auto* plus = makeButton("delayPlus", QStringLiteral("+0.1"), m_audioView);
    plus->setGeometry(140, 78, 60, 30);
    auto* reset = makeButton("resetDelay", platform::localized(QStringLiteral("Reset")), m_audioView);
    reset->setGeometry(204, 78, 64, 30);

    m_decodingMethodLabel = makeLabel("decodingMethodLabel", QString(), panel, 13);
    m_decodingMethodLabel->setGeometry(12, 206, 230, 31);
    m_decodingSwitch = new platform::Switch(panel);
    m_decodingSwitch->setObjectName(QStringLiteral("decodingSwitch"));
    m_decodingSwitch->setGeometry(257, 206, 51, 31);

    connect(m_videoButton, &QPushButton::clicked, this, [this] { showVideo(); });
    connect(m_audioButton, &QPushButton::clicked, this, [this] { showAudio(); });
    connect(m_audioNext, &QPushButton::clicked, this, [this] { nextAudioStream(); });
    connect(m_audioPrev, &QPushButton::clicked, this, [this] { prevAudioStream(); });
    connect(minus, &QPushButton::clicked, this, [this] { delayMinus(); });
    connect(plus, &QPushButton::clicked, this, [this] { delayPlus(); });
    connect(reset, &QPushButton::clicked, this, [this] { resetDelay(); });
    connect(m_decodingSwitch, &platform::Switch::valueChanged, this, [this] { decodingModeChanged(); });
    return panel;
}

// A hybrid decoder is enough on its own, even for network playback. Otherwise the source must not
// be a network one, and both the QuickTime check and the file type check have to pass.
bool InfoViewController::switchAvailable() const {
    KSMainPlayer* p = player();
    ks_decoder_ctx* ctx = p ? p->decoder() : nullptr;
    if (!ctx) return false;
    if (ks_hybrid_decode_available(ctx)) return true;
    if (p->is_network()) return false;
    return ks_quicktime_decode_available(ctx) && ExtChecker::isQuickTimeVideo(QString::fromUtf8(ctx->path));
}

void InfoViewController::viewDidLoad() {
    KSMainPlayer* p = player();
    ks_decoder_ctx* ctx = p ? p->decoder() : nullptr;
    if (ctx) {
        const int selected = ctx->selectedStream[KS_AUDIO].load();
        // m_currentAudioStream holds the order among the audio streams, not the container index,
        // and ks_get_stream converts it back in done(). A negative order is raised to 0.
        if (selected >= 0) m_currentAudioStream = std::max(0, ks_get_stream_order(ctx, selected));
        m_decodingSwitch->setEnabled(switchAvailable());
        int m = -1;
        // A returned record comes with a lock held, so it must be released on every path; nothing
        // may return in between.
        if (FileInfo* info = CreateFileInfoWithLock(ctx->path, p->isBrowserPlay() ? 1 : 0)) {
            // The record stores the mode plus one, which leaves 0 for "not chosen": 2 means mode
            // 1. Without a choice m stays -1 and the general setting applies.
            if (info->decodingMethod >= 1) m = info->decodingMethod - 1;
            ReleaseFileInfoWithUnlock();
        }
        if (m < 0) m = GetSettingValue()->decodeMode;
        // The switch shows the decoding in use, so besides the mode the player must really be
        // running in QuickTime or hybrid form.
        m_decodingSwitch->setOn(m != 2 && (p->is_quicktime() || p->is_hybrid()));
    }
    // Comes after the switch has been set, because without a decoder showVideo turns it off and
    // disables it.
    showVideo();
    m_decodingMethodLabel->setText(platform::localized(QStringLiteral("UsingQuickTime")));
}

// Has two paths. With a decoder it fills the page from the stream; without one it shows what the
// host knows and disables the audio page and the decoding switch, which both need a decoder.
void InfoViewController::showVideo() {
    m_videoButton->setChecked(true);
    m_audioButton->setChecked(false);
    KSMainPlayer* p = player();
    ks_decoder_ctx* ctx = p ? p->decoder() : nullptr;
    if (ctx) {
        m_filenameLabel->setText(QFileInfo(QString::fromUtf8(ctx->path)).fileName());
        platform::setAlpha(m_audioView, 0);
        m_audioView->hide();
        platform::setAlpha(m_videoView, 1);
        m_videoView->show();
        const mediainfo::VideoRows rows = mediainfo::videoRows(ctx, p->is_quicktime() || p->is_hybrid());
        m_videoCodecName->setText(rows.codec);
        m_videoResolution->setText(rows.resolution);
        m_videoDetails->setText(rows.details);
        return;
    }
    PlayerHost* host = parentHost();
    m_filenameLabel->setText(host ? QFileInfo(host->getCurrentPathName()).fileName() : QString());
    // No player leaves the codec name empty, browser playback shows a fixed name, and a player
    // without a decoder counts as still loading.
    if (!p)
        m_videoCodecName->setText(QString());
    else if (host && host->isBrowserPlay())
        m_videoCodecName->setText(QStringLiteral("h.264"));
    else
        m_videoCodecName->setText(platform::localized(QStringLiteral("Loading")));
    m_videoResolution->setText(QString());
    m_videoDetails->setText(QString());
    m_audioButton->setEnabled(false);
    m_audioView->hide();
    m_decodingSwitch->setOn(false);
    m_decodingSwitch->setEnabled(false);
}

void InfoViewController::showAudio() {
    m_audioButton->setChecked(true);
    m_videoButton->setChecked(false);
    platform::setAlpha(m_audioView, 1);
    m_audioView->show();
    platform::setAlpha(m_videoView, 0);
    m_videoView->hide();
    // The page is filled again whenever it is shown, so it picks up the delay and streams of that
    // moment.
    showCurrentAudio();
}

void InfoViewController::nextAudioStream() {
    KSMainPlayer* p = player();
    ks_decoder_ctx* ctx = p ? p->decoder() : nullptr;
    const int count = ctx ? ctx->streamCount[KS_AUDIO].load() : 0;
    // Stops at the last stream without wrapping. Without a decoder count is 0, the comparison is
    // against -1 and the position stays. Browsing changes only the display; playback switches in
    // done().
    if (m_currentAudioStream < count - 1) ++m_currentAudioStream;
    showCurrentAudio();
}

void InfoViewController::prevAudioStream() {
    if (m_currentAudioStream > 0) --m_currentAudioStream;
    showCurrentAudio();
}

void InfoViewController::showCurrentAudio() {
    if (m_currentAudioStream < 0) m_currentAudioStream = 0;
    KSMainPlayer* p = player();
    const QVector<mediainfo::AudioRow> rows = mediainfo::audioRows(p ? p->decoder() : nullptr);
    // Also covers a missing player: audioRows(nullptr) is empty, so the method returns here before
    // p is used for the delay below.
    if (m_currentAudioStream >= rows.size()) {
        m_currentAudioLabel->setText(QStringLiteral("no audio"));
        m_audioCodecLabel->setText(QString());
        m_audioDetails->setText(QString());
        return;
    }
    const mediainfo::AudioRow& row = rows[m_currentAudioStream];
    m_delayLabel->setText(mediainfo::delayText(p->audioDelay()));
    m_audioCodecLabel->setText(row.codec);
    m_audioDetails->setText(row.details);
    m_currentAudioLabel->setText(row.label);
}

// A step of 0 stands for reset and sets the delay to 0; other values are added, so 0.3 with a step
// of -0.1 becomes 0.2.
void InfoViewController::updateAudioDelay(float step) {
    KSMainPlayer* p = player();
    if (!p) return;
    p->setAudioDelay(step != 0 ? p->audioDelay() + step : 0.0f); // passes it on to the core
    // Read back from the player so that the label shows the value it holds, not the one requested.
    m_delayLabel->setText(mediainfo::delayText(p->audioDelay()));
}

// Applies the browsed audio stream and saves the file's audio choices before the popup closes.
// Without a decoder it just closes.
void InfoViewController::done() {
    // Stops a second call during closing from switching and saving again.
    if (isClosing()) return;
    KSMainPlayer* p = player();
    ks_decoder_ctx* ctx = p ? p->decoder() : nullptr;
    if (ctx) {
        const int chosen = ks_get_stream(ctx, KS_AUDIO, m_currentAudioStream);
        // A stream that cannot be resolved, or is already playing, leaves playback untouched.
        const bool changed = chosen >= 0 && chosen != ctx->selectedStream[KS_AUDIO].load();
        if (changed) {
            // The new stream is set before the flush and the seek, so that decoding restarts with
            // it and not with the old one.
            ctx->pendingStream[KS_AUDIO] = chosen;
            ctx->selectedStream[KS_AUDIO] = chosen;
            p->flushBufferIfNeeded(-1.0f);
            // Restarts half a second earlier, but not before the beginning: 10.0 becomes 9.5 and
            // 0.3 becomes 0.
            p->seek(std::max(0.0f, p->currentPlaybackTime() - 0.5f));
            p->setAudioIndex(m_currentAudioStream);
        }
        if (FileInfo* info = CreateFileInfoWithLock(ctx->path, p->isBrowserPlay() ? 1 : 0)) {
            // The index is stored only after a real change, so looking through the streams does
            // not overwrite the record. The delay is saved either way.
            if (changed) info->audioIndex = m_currentAudioStream;
            info->audioDelay = p->audioDelay();
            WriteSingleFileInfo(info);
            ReleaseFileInfoWithUnlock();
        }
    }
    PopupViewController::done();
}

void InfoViewController::decodingModeChanged() {
    // If the mode cannot be used, the switch goes back to off, and the code below then records it
    // as off.
    if (!switchAvailable()) {
        m_decodingSwitch->setOn(false);
        m_decodingSwitch->setEnabled(false);
    }
    PlayerHost* host = parentHost();
    if (host) {
        if (FileInfo* info = host->CreateFileInfoWithLock()) {
            // Uses the same plus-one form that viewDidLoad reads back: on is stored as 2 and off
            // as 1. The lock is released before done() takes it again for the audio values.
            info->decodingMethod = m_decodingSwitch->isOn() ? 2 : 1;
            WriteSingleFileInfo(info);
            ReleaseFileInfoWithUnlock();
        }
        QPointer<PlayerHost> target = host;
        // The delay lets done() below save and close first, while the current decoder still
        // exists. The guarded pointer covers a host that is destroyed in the meantime.
        platform::performAfter(host, 0.1, [target] {
            if (target) target->decodeModeChange();
        });
    }
    done();
}

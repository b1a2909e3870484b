#include "platform/av/SystemPlayer.h"

#include "platform/av/LoopbackSource.h"
#include "platform/foundation/Device.h"
#include "platform/foundation/LargeBlocks.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Teardown.h"

#include <QCoreApplication>
#include <QMediaFormat>
#include <QMediaMetaData>
#include <QMediaPlayer>
#include <QTimer>
#include <QVideoSink>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gst/video/gstvideosink.h>
#include <gst/video/video.h>

namespace platform {

// What reaches the picture sink (written on its streaming thread, or on the thread that seeks for a flush): the
// flushes, and the count of them when the last picture came. Beside them, the pictures the player's video output
// handed over on the main thread, and the last picture it let go without handing it over (see keepLostPicture()).
struct SinkFlow {
    std::atomic<unsigned> flushes{0};
    std::atomic<unsigned> pictureAfter{0};
    std::atomic<unsigned> handedOver{0};
    std::mutex lostLock; // lost, lostAt, lostFlushes
    GstSample* lost = nullptr;
    unsigned lostAt = 0;           // the pictures handed over when it was let go
    unsigned lostFlushes = 0;      // and the flushes
    SystemPlayer* owner = nullptr; // main thread only; null once the player goes
    ~SinkFlow() {
        if (lost) gst_sample_unref(lost);
    }
};

namespace {

// The caps a GStreamer decoder takes for an FFmpeg codec name; null for codecs not asked about.
const char* capsOf(const char* codec) {
    static const std::map<std::string, const char*> caps = {
        {"h264", "video/x-h264"},
        {"hevc", "video/x-h265"},
        {"mpeg4", "video/mpeg, mpegversion=(int)4"},
        {"mpeg2video", "video/mpeg, mpegversion=(int)2"},
        {"vp8", "video/x-vp8"},
        {"vp9", "video/x-vp9"},
        {"av1", "video/x-av1"},
    };
    const auto it = codec ? caps.find(codec) : caps.end();
    return it == caps.end() ? nullptr : it->second;
}

bool anyPath(const char* pattern) {
    glob_t g{};
    const bool found = glob(pattern, 0, nullptr, &g) == 0 && g.gl_pathc > 0;
    globfree(&g);
    return found;
}

// Every hardware decoder GStreamer has (VA, V4L2 codecs, NVDEC, Media SDK / Quick Sync) works through one of these.
// Looking first spares a machine without them the registry, whose first load in a new home scans every plugin.
bool decodingDevicePresent() {
    return anyPath("/dev/dri/renderD*") || anyPath("/dev/video*") || anyPath("/dev/media*") ||
           anyPath("/dev/nvidia[0-9]*");
}

std::mutex g_hardwareLock; // g_hardware
std::map<std::string, bool> g_hardware;

// Qt loads its media plugin and makes the plugin's integration on the first use of its media classes, with no lock
// of its own: that first use is made here, once, and every player passes here before it is made, so none makes it
// meanwhile on another thread. The integration holds no object of the thread that makes it (the plugin's object is
// moved to the main thread as it loads).
std::once_flag g_integrationOnce;
void loadIntegration() {
    std::call_once(g_integrationOnce, [] { QMediaFormat().supportedFileFormats(QMediaFormat::Decode); });
}

// Decoded pictures each queue of the player's video output may hold. Qt's output passes the pictures through two
// queues in a row (one in its output bin, one in its sink bin), each holding by default up to 10 MB: four 1080p
// pictures apiece, and more of smaller ones, on top of those the decoder and the sink hold. With two each, the
// decoder still works ahead of the picture being shown.
constexpr guint kPicturesPerQueue = 2;

// Pixels a second of the stream the next player is made for (0: not known), for its decoder's thread count.
std::atomic<double> g_pixelsPerSecond{0};

// An H.264 stream up to 1920x1088 at 30 pictures a second takes one core a fraction of its time to decode, and each
// decoding thread beyond the first holds one more picture in flight and a heap of its own: it is decoded on one.
// Other streams (and streams of an unknown size) get the thread count the engine's own decoder uses, the cores the
// process may run on. (The libav decoders of GStreamer would start a thread per online processor, whatever cores the
// process may run on.)
int decoderThreads(const char* factory) {
    const double load = g_pixelsPerSecond.load();
    if (std::strcmp(factory, "avdec_h264") == 0 && load > 0 && load <= 1920.0 * 1088 * 30) return 1;
    return Device::current().cpuCount();
}

// While a player is made on this thread: where the pipeline it builds is to be kept.
thread_local GstElement** t_pipelineOfPlayer = nullptr;

// The pipeline a bin belongs to (a reference), or null.
GstElement* pipelineOf(GstElement* bin) {
    GstObject* top = GST_OBJECT(gst_object_ref(bin));
    while (GstObject* parent = gst_object_get_parent(top)) {
        gst_object_unref(top);
        top = parent;
    }
    if (GST_IS_PIPELINE(top)) return GST_ELEMENT(top);
    gst_object_unref(top);
    return nullptr;
}

// The player's pipelines are not ours to build, so every element added to any bin of the process passes here: a
// libav video decoder gets its thread count, and a queue of Qt's video output its bound. The pipeline a player
// builds as it is made is kept for its teardown.
gboolean limitPipelineElements(GSignalInvocationHint*, guint count, const GValue* values, gpointer) {
    if (count < 2) return TRUE;
    auto* bin = GST_ELEMENT(g_value_get_object(&values[0]));
    auto* element = GST_ELEMENT(g_value_get_object(&values[1]));
    if (t_pipelineOfPlayer && !*t_pipelineOfPlayer && bin) *t_pipelineOfPlayer = pipelineOf(bin);
    GstElementFactory* factory = element ? gst_element_get_factory(element) : nullptr;
    const gchar* name = factory ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : nullptr;
    if (!name) return TRUE;
    if (g_str_has_prefix(name, "avdec_") && g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads")) {
        g_object_set(element, "max-threads", decoderThreads(name), nullptr);
    } else if (std::strcmp(name, "queue") == 0 && bin &&
               (std::strcmp(GST_ELEMENT_NAME(bin), "videoOutput") == 0 ||
                std::strcmp(GST_ELEMENT_NAME(bin), "videoSinkBin") == 0)) {
        g_object_set(element, "max-size-buffers", kPicturesPerQueue, nullptr);
    }
    return TRUE;
}

std::once_flag g_decoderHookOnce;
void hookDecoders() {
    std::call_once(g_decoderHookOnce, [] {
        if (!gst_init_check(nullptr, nullptr, nullptr)) return;
        gpointer binClass = g_type_class_ref(GST_TYPE_BIN);
        const guint added = g_signal_lookup("element-added", GST_TYPE_BIN);
        if (added) g_signal_add_emission_hook(added, 0, limitPipelineElements, nullptr, nullptr);
        g_type_class_unref(binClass);
        registerLoopbackSource();
    });
}

// The picture and sound sinks of a pipeline (elements, not bins), each a reference.
std::vector<GstElement*> sinksOf(GstElement* pipeline) {
    std::vector<GstElement*> sinks;
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    for (bool more = true; more;) {
        switch (gst_iterator_next(it, &item)) {
        case GST_ITERATOR_OK: {
            auto* element = GST_ELEMENT(g_value_get_object(&item));
            if (!GST_IS_BIN(element) && GST_OBJECT_FLAG_IS_SET(element, GST_ELEMENT_FLAG_SINK))
                sinks.push_back(GST_ELEMENT(gst_object_ref(element)));
            g_value_reset(&item);
            break;
        }
        case GST_ITERATOR_RESYNC:
            for (GstElement* e : sinks)
                gst_object_unref(e);
            sinks.clear();
            gst_iterator_resync(it);
            break;
        default:
            more = false;
        }
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return sinks;
}

// Has a sink play on at `rate` from where it is (an instant rate change), with no seek of the pipeline: the change is
// handed to the sink from the pad that feeds it, as a demuxer hands it down after an instant-rate seek, and the
// pipeline has every sink take it at the same moment. The rate is the stream's own segment rate times the multiplier.
// The change never goes up through the demuxer: a file's sound track, which has no output here, ends in a dead end
// there, and its demuxer stopped with a stream error at the first change it carried out.
bool changeRateAbove(GstElement* sink, double rate, guint32 seqnum) {
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    GstPad* feeding = sinkPad ? gst_pad_get_peer(sinkPad) : nullptr;
    if (sinkPad) gst_object_unref(sinkPad);
    if (!feeding) return false;
    bool done = false;
    if (GstEvent* segmentEvent = gst_pad_get_sticky_event(feeding, GST_EVENT_SEGMENT, 0)) {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(segmentEvent, &segment);
        if (segment && segment->format == GST_FORMAT_TIME && segment->rate > 0) {
            GstEvent* change = gst_event_new_instant_rate_change(rate / segment->rate, GST_SEGMENT_FLAG_NONE);
            gst_event_set_seqnum(change, seqnum);
            done = gst_pad_push_event(feeding, change);
        }
        gst_event_unref(segmentEvent);
    }
    gst_object_unref(feeding);
    return done;
}

// Holds back a seek on its way up from a sink.
GstPadProbeReturn holdBackSeek(GstPad*, GstPadProbeInfo* info, gpointer) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    return event && GST_EVENT_TYPE(event) == GST_EVENT_SEEK ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// How soon a seek the pipeline refused is given again (ms).
constexpr int kSeekRetry = 20;

// The pipeline's picture sink (a reference), or null.
GstElement* pictureSinkOf(GstElement* pipeline) {
    GstElement* found = nullptr;
    for (GstElement* sink : sinksOf(pipeline)) {
        const gchar* klass = gst_element_class_get_metadata(GST_ELEMENT_GET_CLASS(sink), GST_ELEMENT_METADATA_KLASS);
        if (!found && klass && std::strstr(klass, "Video"))
            found = sink;
        else
            gst_object_unref(sink);
    }
    return found;
}

// Notes the flushes that reach a picture sink and the pictures that reach it after them.
GstPadProbeReturn watchSinkPad(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& flow = **static_cast<std::shared_ptr<SinkFlow>*>(data);
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        flow.pictureAfter = flow.flushes.load();
    } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
               event && GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_START) {
        ++flow.flushes;
    }
    return GST_PAD_PROBE_OK;
}

// Qt's video output hands each picture its sink is given to the main thread and waits for it there: a second for the
// first (then it fails the stream's format), 0.3 s for each picture. A picture the main thread has not taken by then
// (the thread is busy, or starved on a loaded machine) is let go without a word, and a paused pipeline makes no
// other: the picture after a seek, or the first one of a reopened stream, never showed, and the screen stayed black
// until play. Each picture the sink shows passes here: one let go on a sink that is not flushing is kept, and the main
// thread shows it once it gets there, unless a newer picture or a flush came first.
GstFlowReturn (*g_showFrameOfOutput)(GstVideoSink*, GstBuffer*) = nullptr;

GQuark sinkFlowQuark() {
    static const GQuark quark = g_quark_from_static_string("kestrel-sink-flow");
    return quark;
}

QVideoFrameFormat::PixelFormat pixelFormatOf(GstVideoFormat f) {
    switch (f) {
    case GST_VIDEO_FORMAT_I420:
        return QVideoFrameFormat::Format_YUV420P;
    case GST_VIDEO_FORMAT_YV12:
        return QVideoFrameFormat::Format_YV12;
    case GST_VIDEO_FORMAT_Y42B:
        return QVideoFrameFormat::Format_YUV422P;
    case GST_VIDEO_FORMAT_I420_10LE:
        return QVideoFrameFormat::Format_YUV420P10;
    case GST_VIDEO_FORMAT_NV12:
        return QVideoFrameFormat::Format_NV12;
    case GST_VIDEO_FORMAT_NV21:
        return QVideoFrameFormat::Format_NV21;
    case GST_VIDEO_FORMAT_P010_10LE:
        return QVideoFrameFormat::Format_P010;
    case GST_VIDEO_FORMAT_UYVY:
        return QVideoFrameFormat::Format_UYVY;
    case GST_VIDEO_FORMAT_YUY2:
        return QVideoFrameFormat::Format_YUYV;
    default:
        return QVideoFrameFormat::Format_Invalid;
    }
}

// A picture of our own with a copy of the sample's planes, its colours and times, as the output makes one; invalid for
// a layout the surfaces do not read.
QVideoFrame frameOfSample(GstSample* sample) {
    GstVideoInfo info;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)) return QVideoFrame();
    const QVideoFrameFormat::PixelFormat pixels = pixelFormatOf(GST_VIDEO_INFO_FORMAT(&info));
    if (pixels == QVideoFrameFormat::Format_Invalid) return QVideoFrame();
    QVideoFrameFormat format(QSize(GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info)), pixels);
    switch (info.colorimetry.matrix) {
    case GST_VIDEO_COLOR_MATRIX_BT709:
        format.setColorSpace(QVideoFrameFormat::ColorSpace_BT709);
        break;
    case GST_VIDEO_COLOR_MATRIX_BT601:
        format.setColorSpace(QVideoFrameFormat::ColorSpace_BT601);
        break;
    case GST_VIDEO_COLOR_MATRIX_BT2020:
        format.setColorSpace(QVideoFrameFormat::ColorSpace_BT2020);
        break;
    default:
        break;
    }
    format.setColorRange(info.colorimetry.range == GST_VIDEO_COLOR_RANGE_0_255 ? QVideoFrameFormat::ColorRange_Full
                                                                               : QVideoFrameFormat::ColorRange_Video);
    QVideoFrame frame(format);
    GstVideoFrame source;
    if (!gst_video_frame_map(&source, &info, buffer, GST_MAP_READ)) return QVideoFrame();
    const bool mapped = frame.map(QVideoFrame::WriteOnly);
    if (mapped) {
        for (int p = 0; p < std::min<int>(frame.planeCount(), GST_VIDEO_FRAME_N_PLANES(&source)); ++p) {
            gint components[GST_VIDEO_MAX_COMPONENTS];
            gst_video_format_info_component(source.info.finfo, p, components);
            const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&source, components[0]);
            const int from = GST_VIDEO_FRAME_PLANE_STRIDE(&source, p);
            const int to = frame.bytesPerLine(p);
            const auto* in = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&source, p));
            uint8_t* out = frame.bits(p);
            for (int y = 0; y < rows; ++y)
                std::memcpy(out + static_cast<size_t>(y) * to, in + static_cast<size_t>(y) * from,
                            static_cast<size_t>(std::min(from, to)));
        }
        frame.unmap();
    }
    gst_video_frame_unmap(&source);
    if (!mapped) return QVideoFrame();
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        const auto start = static_cast<qint64>(GST_BUFFER_PTS(buffer) / 1000);
        frame.setStartTime(start);
        if (GST_BUFFER_DURATION_IS_VALID(buffer))
            frame.setEndTime(start + static_cast<qint64>(GST_BUFFER_DURATION(buffer) / 1000));
    }
    return frame;
}

// Keeps a picture the output let go (`handedAt`: the pictures it had handed over before) and has the main thread show
// it when it gets there.
void keepLostPicture(const std::shared_ptr<SinkFlow>& flow, GstBaseSink* sink, GstBuffer* buffer, unsigned handedAt) {
    GST_OBJECT_LOCK(sink);
    const bool flushing = sink->flushing;
    GST_OBJECT_UNLOCK(sink);
    if (flushing) return; // let go for a seek or a stop, as it should be
    GstCaps* caps = gst_pad_get_current_caps(GST_BASE_SINK_PAD(sink));
    if (!caps) return;
    GstSample* sample = gst_sample_new(buffer, caps, nullptr, nullptr);
    gst_caps_unref(caps);
    {
        std::lock_guard<std::mutex> guard(flow->lostLock);
        if (flow->lost) gst_sample_unref(flow->lost);
        flow->lost = sample;
        flow->lostAt = handedAt;
        flow->lostFlushes = flow->flushes.load();
    }
    if (std::getenv("KESTREL_AUDIO_DEBUG"))
        std::fprintf(stderr, "system player: a picture the output let go is kept\n");
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [flow] {
            GstSample* kept = nullptr;
            bool newest = false;
            {
                std::lock_guard<std::mutex> guard(flow->lostLock);
                kept = std::exchange(flow->lost, nullptr);
                newest = flow->handedOver.load() == flow->lostAt && flow->flushes.load() == flow->lostFlushes;
            }
            if (!kept) return;
            if (newest && flow->owner) {
                const QVideoFrame frame = frameOfSample(kept);
                if (frame.isValid()) {
                    ++flow->handedOver;
                    flow->owner->pictureArrived(frame);
                }
            }
            gst_sample_unref(kept);
        },
        Qt::QueuedConnection);
}

GstFlowReturn showFrameOrKeepIt(GstVideoSink* sink, GstBuffer* buffer) {
    auto* held = static_cast<std::shared_ptr<SinkFlow>*>(g_object_get_qdata(G_OBJECT(sink), sinkFlowQuark()));
    const std::shared_ptr<SinkFlow> flow = held ? *held : nullptr;
    const unsigned handedAt = flow ? flow->handedOver.load() : 0;
    const GstFlowReturn r = g_showFrameOfOutput(sink, buffer);
    // Handed over, the main thread told the player before the output returned.
    if (flow && r == GST_FLOW_OK && flow->handedOver.load() == handedAt)
        keepLostPicture(flow, GST_BASE_SINK(sink), buffer, handedAt);
    return r;
}

// Qt's output sinks show their pictures through showFrameOrKeepIt() from now on (their class, once).
void watchOutputSink(GstElement* sink) {
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    if (g_showFrameOfOutput || !GST_IS_VIDEO_SINK(sink) ||
        std::strcmp(G_OBJECT_TYPE_NAME(sink), "QGstVideoRendererSink") != 0)
        return;
    auto* klass = GST_VIDEO_SINK_CLASS(G_OBJECT_GET_CLASS(sink));
    if (!klass->show_frame) return;
    g_showFrameOfOutput = klass->show_frame;
    klass->show_frame = showFrameOrKeepIt;
}

} // namespace

bool SystemPlayer::registryHasHardwareDecoder(const char* codec) {
    const char* capsText = capsOf(codec);
    if (!capsText || !gst_init_check(nullptr, nullptr, nullptr)) return false;
    GstCaps* caps = gst_caps_from_string(capsText);
    GList* decoders = gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_NONE);
    GList* taking = gst_element_factory_list_filter(decoders, caps, GST_PAD_SINK, FALSE);
    bool found = false;
    for (GList* l = taking; l && !found; l = l->next) {
        const gchar* klass = gst_element_factory_get_metadata(GST_ELEMENT_FACTORY(l->data), GST_ELEMENT_METADATA_KLASS);
        found = klass && std::strstr(klass, "Hardware");
    }
    gst_plugin_feature_list_free(taking);
    gst_plugin_feature_list_free(decoders);
    gst_caps_unref(caps);
    return found;
}

void SystemPlayer::loadRegistry() {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return;
    loadIntegration();
    // The plugins whose elements a new player makes where it is made (its pipeline, track selectors and picture
    // conversion): loaded here, they are not loaded on the thread that makes the player. The names are those of
    // GStreamer 1.22 and of the releases before it (videoconvert and videoscale as two plugins).
    // A name the registry does not hold is passed over.
    for (const char* name : {"coreelements", "playback", "videoconvertscale", "videoconvert", "videoscale"})
        if (GstPlugin* plugin = gst_plugin_load_by_name(name)) gst_object_unref(plugin);
}

bool SystemPlayer::hasHardwareDecoder(const char* codec) {
    if (!capsOf(codec)) return false;
    std::lock_guard<std::mutex> guard(g_hardwareLock);
    const auto it = g_hardware.find(codec);
    if (it != g_hardware.end()) return it->second;
    const bool hardware = decodingDevicePresent() && registryHasHardwareDecoder(codec);
    g_hardware[codec] = hardware;
    return hardware;
}

SystemPlayer::SystemPlayer(const QUrl& url, double pixelsPerSecond, QObject* parent)
    : QObject(parent), m_url(url), m_sinkFlow(std::make_shared<SinkFlow>()) {
    g_pixelsPerSecond = pixelsPerSecond;
    loadIntegration();
    hookDecoders();
    // The pipeline allocates each decoded picture afresh: from the heaps, where freed ones are reused.
    holdPicturesInHeaps();
    t_pipelineOfPlayer = &m_pipeline;
    m_player = new QMediaPlayer(this);
    m_sink = new QVideoSink(this);
    m_player->setVideoSink(m_sink);
    m_sinkFlow->owner = this;
    connect(m_sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
        ++m_sinkFlow->handedOver;
        pictureArrived(frame);
    });
    connect(m_player, &QMediaPlayer::mediaStatusChanged, this, &SystemPlayer::onMediaStatus);
    connect(m_player, &QMediaPlayer::errorOccurred, this, &SystemPlayer::onError);
    connect(m_player, &QMediaPlayer::playbackStateChanged, this, [this] { emit rateChanged(); });
    m_player->setSource(url);
    t_pipelineOfPlayer = nullptr;
}

void SystemPlayer::pictureArrived(const QVideoFrame& frame) {
    if (m_pendingSeek >= 0) {
        // The pipeline has its first picture: a seek now lands. The picture from before it is not shown, but
        // kept: the seek may be one to where it stands, which brings no other.
        {
            std::lock_guard<std::mutex> guard(m_frameLock);
            m_heldFrame = frame;
        }
        applyPendingSeekWhenSettled();
        return;
    }
    if (m_holdPicture) return;
    {
        std::lock_guard<std::mutex> guard(m_frameLock);
        m_frame = frame;
        m_newFrame = true;
    }
    emit frameArrived();
    if (m_seekUnsettled) {
        // A seek has landed: the buffer state is reported again, as a player that drops its buffer on a seek
        // does once it can play on. (A stream's status alone may stay "buffered" throughout.)
        m_seekUnsettled = false;
        emit bufferStateChanged();
    }
}

SystemPlayer::~SystemPlayer() {
    m_sinkFlow->owner = nullptr;
    m_player->disconnect(this);
    m_sink->disconnect(this);
    if (!m_down) {
        m_player->stop();
        releasePicturesInHeaps();
    }
    if (GstElement* sink = m_pictureSink.load()) gst_object_unref(sink);
    if (m_watchedSink) gst_object_unref(m_watchedSink);
    if (m_pipeline) gst_object_unref(m_pipeline);
}

void SystemPlayer::dispose(std::unique_ptr<SystemPlayer> player) {
    if (!player) return;
    SystemPlayer* p = player.get();
    p->m_sinkFlow->owner = nullptr;
    p->m_player->disconnect(p);
    p->m_sink->disconnect(p);
    p->disconnect();
    if (!p->m_pipeline || !isMainThread()) return; // the player goes here, as it is
    // What the pipeline has yet to tell the player no longer matters (an end or an error would have the player set
    // the pipeline's state again on this thread, across the teardown).
    if (GstBus* bus = gst_element_get_bus(p->m_pipeline)) {
        gst_bus_set_flushing(bus, TRUE);
        gst_object_unref(bus);
    }
    GstElement* pipeline = GST_ELEMENT(gst_object_ref(p->m_pipeline));
    auto frame = std::make_shared<QVideoFrame>();
    {
        std::lock_guard<std::mutex> guard(p->m_frameLock);
        std::swap(*frame, p->m_frame);
        p->m_heldFrame = QVideoFrame(); // the pipeline holds its picture still
    }
    p->m_down = true;
    // Going down, the pipeline joins its streaming and decoding threads and frees the pictures it holds: tens of
    // milliseconds for a 4K stream, more on a busy machine. Its picture output hands its stop to the main thread,
    // which goes on meanwhile. The Qt objects belong to the main thread: with the pipeline down, their deletion there
    // is light. (Left to the process's end, they are left alone.)
    SystemPlayer* shell = player.release();
    tearDownInBackground(
        "ks-player-down",
        [pipeline, frame] {
            gst_element_set_state(pipeline, GST_STATE_NULL);
            gst_object_unref(pipeline);
            *frame = QVideoFrame();
            releasePicturesInHeaps();
        },
        [shell] { delete shell; });
}

void SystemPlayer::onMediaStatus() {
    const auto s = m_player->mediaStatus();
    switch (s) {
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferedMedia:
        if (m_status == StatusUnknown) {
            m_status = StatusReadyToPlay;
            // Paused, the pipeline makes its first picture, after which the kept seek is carried out (at once when
            // the picture it has is the last one). The backend's pause seeks for a rate given before: its flush is
            // watched.
            watchSinkFlow();
            if (m_pendingSeek >= 0 && m_rate == 0) m_player->pause();
            applyPendingSeekWhenSettled();
            emit statusChanged();
        }
        break;
    case QMediaPlayer::InvalidMedia:
        onError();
        return;
    case QMediaPlayer::EndOfMedia:
        if (m_status == StatusReadyToPlay && !m_ended) {
            m_ended = true;
            m_holdPicture = true;
            m_endTime = duration() > 0 ? duration() : m_player->position() / 1000.0;
            emit didPlayToEnd();
        }
        return;
    default:
        break;
    }
    const bool empty = s == QMediaPlayer::StalledMedia || s == QMediaPlayer::LoadingMedia;
    // "Buffering" still has enough data to go on playing.
    const bool keepUp =
        s == QMediaPlayer::BufferedMedia || s == QMediaPlayer::LoadedMedia || s == QMediaPlayer::BufferingMedia;
    if (empty != m_bufferEmpty || keepUp != m_likelyToKeepUp) {
        m_bufferEmpty = empty;
        m_likelyToKeepUp = keepUp;
        emit bufferStateChanged();
    }
}

void SystemPlayer::onError() {
    if (m_status == StatusUnknown) {
        m_status = StatusFailed;
        emit statusChanged();
    } else if (m_status == StatusReadyToPlay && !m_ended) {
        // Playing stops here; the end was not reached.
        m_ended = true;
        emit failedToPlayToEnd();
    }
}

QString SystemPlayer::errorString() const {
    const QString text = m_player->errorString();
    return text.isEmpty() && m_player->mediaStatus() == QMediaPlayer::InvalidMedia ? QStringLiteral("invalid media")
                                                                                   : text;
}

double SystemPlayer::duration() const {
    return m_player->duration() > 0 ? m_player->duration() / 1000.0 : 0;
}

double SystemPlayer::positionSkew() const {
    GstElement* sink = m_pictureSink.load(std::memory_order_acquire);
    if (!sink) return 0;
    // The sink reports the stream time of its own segment. A file whose times do not start at its stream's start (an
    // edit list, B-frames' delay) has the segment's time apart from its start; a rate change made where the sink plays
    // starts the sink's segment again at the switch with its time set to its start, so the reported position runs
    // ahead by that distance until the next seek brings a whole segment down.
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    if (!pad) return 0;
    double skew = 0;
    if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
        const GstSegment* upstream = nullptr;
        gst_event_parse_segment(event, &upstream);
        GstBaseSink* base = GST_BASE_SINK(sink);
        GST_OBJECT_LOCK(base);
        const GstSegment own = base->segment;
        GST_OBJECT_UNLOCK(base);
        if (upstream && upstream->format == GST_FORMAT_TIME && own.format == GST_FORMAT_TIME && upstream->rate > 0 &&
            own.rate > 0 && GST_CLOCK_TIME_IS_VALID(upstream->start) && GST_CLOCK_TIME_IS_VALID(own.start)) {
            const double ownLead = (static_cast<double>(own.time) - static_cast<double>(own.start)) / GST_SECOND;
            const double fileLead =
                (static_cast<double>(upstream->time) - static_cast<double>(upstream->start)) / GST_SECOND;
            skew = ownLead - fileLead;
        }
        gst_event_unref(event);
    }
    gst_object_unref(pad);
    return skew;
}

double SystemPlayer::currentTime() const {
    if (m_pendingSeek >= 0) return m_pendingSeek;
    if (m_holdPicture) return m_endTime;
    return std::max(0.0, m_player->position() / 1000.0 - positionSkew());
}

void SystemPlayer::seek(double seconds) {
    if (seconds < 0) seconds = 0;
    m_ended = false;
    m_holdPicture = false;
    // The backend drops a position given before its pipeline has made a picture (and one given while it makes the
    // first, it turns into a stream error): keep it until then.
    if (m_status == StatusUnknown || m_pendingSeek >= 0) {
        // A start at the beginning needs no seek (and a source that cannot seek must not wait for one), unless it is
        // to carry the initial rate.
        m_pendingSeek = (m_status == StatusUnknown && seconds == 0 && m_player->playbackRate() == 1) ? -1 : seconds;
        return;
    }
    seekPipeline(seconds);
}

bool SystemPlayer::seekSettled() const {
    if (m_pendingSeek >= 0) return false;
    return m_watchedSink ? m_sinkFlow->pictureAfter.load() == m_sinkFlow->flushes.load() : !m_seekUnsettled;
}

void SystemPlayer::applyPendingSeekWhenSettled() {
    // Once the media is ready (the backend seeks as it first pauses) and no flush is on its way to a picture: the
    // pipeline takes no seek while it is still prerolling after one.
    watchSinkFlow();
    if (m_status != StatusReadyToPlay || m_pendingSeek < 0) return;
    {
        std::lock_guard<std::mutex> guard(m_frameLock);
        if (!m_heldFrame.isValid()) return;
    }
    if (m_watchedSink && m_sinkFlow->pictureAfter.load() != m_sinkFlow->flushes.load()) return;
    QTimer::singleShot(0, this, &SystemPlayer::applyPendingSeek);
}

void SystemPlayer::applyPendingSeek() {
    if (m_pendingSeek < 0 || m_down) return;
    const double seconds = m_pendingSeek;
    m_pendingSeek = -1;
    seekPipeline(seconds);
}

void SystemPlayer::seekPipeline(double seconds) {
    const qint64 ms = std::llround(seconds * 1000);
    watchSinkFlow();
    const unsigned flushes = m_sinkFlow->flushes.load();
    m_player->setPosition(ms);
    if (!m_watchedSink || m_sinkFlow->flushes.load() != flushes) {
        // The seek flushed the picture (synchronously, as it was made): a new one comes from where it landed.
        m_seekUnsettled = true;
        std::lock_guard<std::mutex> guard(m_frameLock);
        m_heldFrame = QVideoFrame();
    } else if (m_player->position() == ms) {
        // The backend passes over a seek to the position it stands at: the picture stays, and no other comes until
        // it plays. The one kept back for the seek is that picture; the buffer state is reported again, as after a
        // seek that landed.
        bool held = false;
        {
            std::lock_guard<std::mutex> guard(m_frameLock);
            if (m_heldFrame.isValid()) {
                m_frame = std::exchange(m_heldFrame, QVideoFrame());
                m_newFrame = held = true;
            }
        }
        if (held) emit frameArrived();
        if (!m_seekUnsettled) QTimer::singleShot(0, this, [this] { emit bufferStateChanged(); });
    } else {
        // Refused without a word: the pipeline was still completing a change of its state. Given again a moment
        // later; pending until then.
        m_pendingSeek = seconds;
        QTimer::singleShot(kSeekRetry, this, &SystemPlayer::applyPendingSeek);
    }
}

void SystemPlayer::watchSinkFlow() {
    GstElement* sink = m_pipeline ? pictureSinkOf(m_pipeline) : nullptr;
    if (!sink) return;
    // The backend may make its picture sink anew: each one it has had is watched.
    if (sink != m_watchedSink) {
        if (GstPad* pad = gst_element_get_static_pad(sink, "sink")) {
            gst_pad_add_probe(pad,
                              static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
                              watchSinkPad, new std::shared_ptr<SinkFlow>(m_sinkFlow),
                              [](gpointer data) { delete static_cast<std::shared_ptr<SinkFlow>*>(data); });
            gst_object_unref(pad);
            if (m_watchedSink) gst_object_unref(m_watchedSink);
            m_watchedSink = GST_ELEMENT(gst_object_ref(sink));
            g_object_set_qdata_full(G_OBJECT(sink), sinkFlowQuark(), new std::shared_ptr<SinkFlow>(m_sinkFlow),
                                    [](gpointer data) { delete static_cast<std::shared_ptr<SinkFlow>*>(data); });
            watchOutputSink(sink);
        }
    }
    gst_object_unref(sink);
}

void SystemPlayer::cancelPendingSeeks() {
    // QMediaPlayer carries out a position change at once; nothing is left pending.
}

bool SystemPlayer::takesRateInPlace() const {
    // Only a playing pipeline whose picture runs on from where it is: a seek under way takes the rate it was given.
    return m_pipeline && m_rate > 0 && m_status == StatusReadyToPlay && !m_holdPicture && seekSettled() &&
           m_player->playbackState() == QMediaPlayer::PlayingState;
}

bool SystemPlayer::changeRateInPlace(double rate) {
    if (rate <= 0 || !takesRateInPlace()) return false;
    // One change for all the sinks (the picture's, and the player's own subtitles' when shown): the pipeline times it
    // once, by its sequence number.
    std::vector<GstElement*> sinks = sinksOf(m_pipeline);
    const guint32 seqnum = gst_util_seqnum_next();
    bool changed = false;
    for (GstElement* sink : sinks)
        changed = changeRateAbove(sink, rate, seqnum) || changed;
    if (changed && !m_pictureSink.load()) {
        // The position the pipeline reports is read against this sink's segment from now on (see positionSkew()).
        for (GstElement* sink : sinks) {
            GstPad* pad = GST_IS_BASE_SINK(sink) ? gst_element_get_static_pad(sink, "sink") : nullptr;
            GstCaps* caps = pad ? gst_pad_get_current_caps(pad) : nullptr;
            const GstStructure* s = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
            const bool pictures = s && g_str_has_prefix(gst_structure_get_name(s), "video/");
            if (caps) gst_caps_unref(caps);
            if (pad) gst_object_unref(pad);
            if (pictures) {
                m_pictureSink.store(GST_ELEMENT(gst_object_ref(sink)), std::memory_order_release);
                break;
            }
        }
    }
    if (changed) {
        // The backend is given the rate too, since each of its seeks carries the rate it knows; the flushing seek it
        // makes for it goes out through the sinks (on this thread, before it returns) and is held back there.
        std::vector<std::pair<GstPad*, gulong>> probes;
        for (GstElement* sink : sinks)
            if (GstPad* pad = gst_element_get_static_pad(sink, "sink"))
                probes.emplace_back(
                    pad, gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, holdBackSeek, nullptr, nullptr));
        m_player->setPlaybackRate(rate);
        for (auto& [pad, id] : probes) {
            gst_pad_remove_probe(pad, id);
            gst_object_unref(pad);
        }
    }
    for (GstElement* sink : sinks)
        gst_object_unref(sink);
    return changed;
}

void SystemPlayer::setRate(double rate) {
    if (rate == m_rate) return;
    // A playing pipeline takes a new rate where it is, without the flushing seek the backend makes for it (which
    // holds the picture 0.1-0.5 s and can step it back).
    if (changeRateInPlace(rate)) {
        if (std::getenv("KESTREL_AUDIO_DEBUG"))
            std::fprintf(stderr, "system player: rate %.3f -> %.3f where it plays\n", m_rate, rate);
        m_rate = rate;
        m_rateSeeked = false;
        emit rateChanged();
        return;
    }
    // Played again at another rate than the one it stopped at (the speed was changed while paused): it starts at the
    // old one, without the backend's seek for the new one, and takes the new one where it plays.
    const double paused = m_player->playbackRate();
    if (rate > 0 && m_rate == 0 && paused > 0 && paused != rate && m_status == StatusReadyToPlay && !m_holdPicture &&
        seekSettled() && m_player->playbackState() == QMediaPlayer::PausedState) {
        m_player->play();
        m_rate = paused;
        if (changeRateInPlace(rate)) {
            m_rate = rate;
            m_rateSeeked = false;
            emit rateChanged();
            return;
        }
        m_rate = 0;
    }
    m_rateSeeked = rate > 0 && m_player->playbackRate() != rate; // the backend seeks for a rate it did not have
    m_rate = rate;
    if (rate > 0) {
        m_player->setPlaybackRate(rate);
        if (m_player->playbackState() != QMediaPlayer::PlayingState) {
            // Started again after its end, it plays from the start (and may come to its end once more).
            if (m_holdPicture) m_ended = m_holdPicture = false;
            m_player->play();
        }
    } else {
        m_player->pause();
    }
    emit rateChanged();
}

void SystemPlayer::setInitialRate(double rate) {
    if (rate <= 0) return;
    m_player->setPlaybackRate(rate);
    // The backend keeps a rate given before its pipeline has the media and hands it over with the next seek only (the
    // same rate given again later changes nothing): a start at the beginning seeks there to carry it.
    if (rate != 1 && m_status == StatusUnknown && m_pendingSeek < 0) m_pendingSeek = 0;
}

QSize SystemPlayer::naturalSize() const {
    const QVariant r = m_player->metaData().value(QMediaMetaData::Resolution);
    if (r.isValid() && r.toSize().isValid()) return r.toSize();
    std::lock_guard<std::mutex> guard(m_frameLock);
    return m_frame.isValid() ? m_frame.size() : QSize();
}

bool SystemPlayer::hasVideo() const {
    return m_player->hasVideo();
}

int SystemPlayer::subtitleTrackCount() const {
    return static_cast<int>(m_player->subtitleTracks().size());
}

void SystemPlayer::setActiveSubtitleTrack(int index) {
    m_player->setActiveSubtitleTrack(index);
}

bool SystemPlayer::takeFrame(QVideoFrame* frame) {
    std::lock_guard<std::mutex> guard(m_frameLock);
    if (!m_newFrame || !m_frame.isValid()) return false;
    *frame = m_frame;
    m_newFrame = false;
    return true;
}

QVideoFrame SystemPlayer::lastFrame() const {
    std::lock_guard<std::mutex> guard(m_frameLock);
    return m_frame;
}

} // namespace platform

// Opening a source, selecting its streams, preparing the decoders and queues, and stopping and freeing it all.
#include "engine/ks_decoder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace {

std::atomic<int> g_defaultThreads{2};
std::atomic<int> g_swAc3{0};
std::atomic<int> g_openCount{0};
std::atomic<int> g_memoryClass{0};
std::atomic<float> g_systemVersion{12.0f};
std::atomic<double> g_networkTimeout{15.0};

std::mutex g_inputLock; // guards the two registered custom inputs
ks_custom_input g_ftpInput;
ks_custom_input g_netFileInput;

constexpr int kIoBufferSize = 32 * 1024;
constexpr int kProbeSize = 16 * 1024;
constexpr float kMissingDuration = 21606.0f;
constexpr float kLongFile = 21600.0f;

struct CustomInput {
    ks_custom_input io;
    void* handle = nullptr;
};

int readCustom(void* opaque, uint8_t* buf, int size) {
    auto* in = static_cast<CustomInput*>(opaque);
    if (!in || !in->io.read || !in->handle) return AVERROR_EOF;
    const int n = in->io.read(in->handle, buf, size);
    if (n == 0) return AVERROR_EOF;
    return n < 0 ? AVERROR(EIO) : n;
}

int64_t seekCustom(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<CustomInput*>(opaque);
    if (!in || !in->io.seek || !in->handle) return -1;
    return in->io.seek(in->handle, offset, whence);
}

// Blocked I/O of a context gives up once the context is being stopped.
int interruptCallback(void* opaque) {
    auto* ctx = static_cast<ks_decoder_ctx*>(opaque);
    const std::atomic<int>* abortOpen = ctx->openAbort;
    return ctx->interruptIO.load() || (abortOpen && abortOpen->load()) ? 1 : 0;
}

bool startsWith(const char* s, const char* prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

CustomInput* customInputOf(ks_decoder_ctx* ctx) {
    return ctx->ioContext ? static_cast<CustomInput*>(ctx->ioContext->opaque) : nullptr;
}

void closeCustomInput(ks_decoder_ctx* ctx) {
    CustomInput* in = customInputOf(ctx);
    if (ctx->ioContext) {
        ctx->ioContext->opaque = nullptr;
        // FFmpeg may have replaced the buffer; free whatever the context holds now.
        av_freep(&ctx->ioContext->buffer);
        avio_context_free(&ctx->ioContext);
        ctx->ioBuffer = nullptr;
    } else if (ctx->ioBuffer) {
        av_freep(&ctx->ioBuffer);
    }
    if (in) {
        if (in->handle && in->io.close) in->io.close(in->handle);
        delete in;
    }
    ctx->netHandle = nullptr;
}

void freeDecoder(ks_decoder_ctx* ctx) {
    if (ctx->formatContext) {
        avformat_close_input(&ctx->formatContext);
    }
    closeCustomInput(ctx);
    av_packet_free(&ctx->packet);
    delete ctx;
}

AVStream* selected(ks_decoder_ctx* ctx, int kind) {
    const int idx = ctx->selectedStream[kind].load();
    if (!ctx->formatContext || idx < 0 || idx >= static_cast<int>(ctx->formatContext->nb_streams)) return nullptr;
    return ctx->formatContext->streams[idx];
}

} // namespace

int ks_stream_kind(const AVStream* st) {
    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        return KS_VIDEO;
    case AVMEDIA_TYPE_AUDIO:
        return KS_AUDIO;
    case AVMEDIA_TYPE_SUBTITLE:
        return KS_SUBTITLE;
    default:
        return -1;
    }
}

namespace {

// The selected video stream, or the first one when none is selected.
AVStream* videoStreamForProbe(ks_decoder_ctx* ctx) {
    if (AVStream* st = selected(ctx, KS_VIDEO)) return st;
    if (!ctx->formatContext) return nullptr;
    for (unsigned i = 0; i < ctx->formatContext->nb_streams; ++i)
        if (ks_stream_kind(ctx->formatContext->streams[i]) == KS_VIDEO) return ctx->formatContext->streams[i];
    return nullptr;
}

bool is420(int fmt) {
    return fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P;
}

// A codec context for a stream, filled from its parameters; `open` also opens the decoder.
AVCodecContext* makeCodec(ks_decoder_ctx* ctx, AVStream* st, int threads, bool open, bool* noDecoder) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (noDecoder) *noDecoder = codec == nullptr;
    AVCodecContext* cc = avcodec_alloc_context3(codec);
    if (!cc) return nullptr;
    if (avcodec_parameters_to_context(cc, st->codecpar) < 0) {
        avcodec_free_context(&cc);
        return nullptr;
    }
    cc->pkt_timebase = st->time_base;
    cc->thread_count = threads;
    if (!codec || !open) return cc;
    if (avcodec_open2(cc, codec, nullptr) < 0) avcodec_free_context(&cc);
    return cc;
}

void startThread(ks_decoder_ctx* ctx, int slot, void (*body)(ks_decoder_ctx*)) {
    ctx->threads[slot] = new std::thread([ctx, slot, body] {
        // Named for profilers and debuggers.
        static const char* const names[3] = {"ks-video", "ks-audio", "ks-demux"};
        pthread_setname_np(pthread_self(), names[slot]);
        body(ctx);
    });
}

void joinThread(ks_decoder_ctx* ctx, int slot) {
    auto* t = static_cast<std::thread*>(ctx->threads[slot]);
    if (!t) return;
    if (t->joinable()) t->join();
    delete t;
    ctx->threads[slot] = nullptr;
}

} // namespace

// Shared with the thread loops.
AVCodecContext* ks_open_stream_codec(ks_decoder_ctx* ctx, int streamIndex, int threads, bool open, bool* noDecoder) {
    if (streamIndex < 0 || streamIndex >= static_cast<int>(ctx->formatContext->nb_streams)) return nullptr;
    return makeCodec(ctx, ctx->formatContext->streams[streamIndex], threads, open, noDecoder);
}

void ks_start_audio_thread(ks_decoder_ctx* ctx) {
    if (!ctx->threads[KS_AUDIO]) startThread(ctx, KS_AUDIO, decode_audio_thread);
}

void ks_set_decoder_threads(int n) {
    g_defaultThreads.store(n);
    g_swAc3.store(n < 2 ? 1 : 0);
}

int ks_sw_ac3() {
    return g_swAc3.load();
}
int ks_decoder_open_count() {
    return g_openCount.load();
}
void setMusicPlayingMode(int) {}

void ks_set_low_memory_system(int memoryClass) {
    g_memoryClass.store(memoryClass);
}
int ks_low_memory_system() {
    return g_memoryClass.load();
}
void ks_set_system_version(float version) {
    g_systemVersion.store(version);
}
float ks_system_version() {
    return g_systemVersion.load();
}
void ks_set_network_timeout(double seconds) {
    g_networkTimeout.store(seconds);
}
double ks_network_timeout() {
    return g_networkTimeout.load();
}

void ks_set_ftp_stream_input(const ks_custom_input& io) {
    std::lock_guard<std::mutex> lock(g_inputLock);
    g_ftpInput = io;
}

void ks_set_net_file_input(const ks_custom_input& io) {
    std::lock_guard<std::mutex> lock(g_inputLock);
    g_netFileInput = io;
}

int ks_picture_capacity(int width, int height, int memoryClass) {
    if (width <= 0 || height <= 0) return 0;
    double r = 345600.0 / (static_cast<double>(width) * height);
    if (r > 0.5) r = 0.5;
    if (memoryClass == 0) r *= 2;
    if (r < 0.333333) r = 0.333333;
    if ((memoryClass == 1 || memoryClass == 2) && width > 1280) r /= 2;
    if (memoryClass == 2) r *= 0.8;
    return static_cast<int>(r * 100);
}

int ks_picture_capacity_for_bytes(int width, int height, int pixelFormat) {
    ks_plane_layout layout{};
    // Formats the surface does not draw are stored as yuv420p.
    if (!ks_surface_layout(pixelFormat, &layout)) pixelFormat = AV_PIX_FMT_YUV420P;
    const int bytes =
        av_image_get_buffer_size(static_cast<AVPixelFormat>(pixelFormat), std::max(width, 1), std::max(height, 1), 1);
    if (bytes <= 0) return kMinPictureSlots;
    return static_cast<int>(std::max<int64_t>(kMinPictureSlots, kPictureQueueBytes / bytes));
}

namespace {

// While an open reads a custom input, a raised abort flag cancels the input's reader: the reader's waits (a
// connection, a transfer that sends nothing, its own time-outs) answer to its cancel, not to the decoder's interrupt
// check. Stopped before the handle is closed.
class AbortWatch {
public:
    AbortWatch(const std::atomic<int>* abortOpen, void (*cancel)(void*), void* handle) {
        if (!abortOpen || !cancel || !handle) return;
        m_thread = std::thread([this, abortOpen, cancel, handle] {
            pthread_setname_np(pthread_self(), "ks-open-watch");
            std::unique_lock<std::mutex> guard(m_lock);
            while (!m_stop) {
                if (abortOpen->load()) {
                    cancel(handle);
                    return;
                }
                m_wake.wait_for(guard, std::chrono::milliseconds(10));
            }
        });
    }
    AbortWatch(const AbortWatch&) = delete;
    AbortWatch& operator=(const AbortWatch&) = delete;
    ~AbortWatch() { stop(); }

    void stop() {
        if (!m_thread.joinable()) return;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

// Opens the custom input of an "ftp:" or "[google]" path; false on failure.
bool openCustomInput(ks_decoder_ctx* ctx, void* handle, bool netFile, AVInputFormat const** probed, AbortWatch* watch) {
    CustomInput* in = new CustomInput;
    {
        std::lock_guard<std::mutex> lock(g_inputLock);
        in->io = netFile ? g_netFileInput : g_ftpInput;
    }
    in->handle = handle;
    ctx->netHandle = handle;
    ctx->netFileSource = netFile ? 1 : 0;
    // A failure before the input context holds the handle still closes it: the open owns the handle either way.
    auto fail = [&] {
        watch->stop();
        if (in->io.close) in->io.close(handle);
        delete in;
        ctx->netHandle = nullptr;
        return false;
    };
    if (!in->io.read) return fail();
    ctx->ioBuffer = static_cast<uint8_t*>(av_malloc(kIoBufferSize));
    if (!ctx->ioBuffer) return fail();
    ctx->ioContext = avio_alloc_context(ctx->ioBuffer, kIoBufferSize, 0, in, readCustom, nullptr, seekCustom);
    if (!ctx->ioContext) return fail();
    ctx->ioContext->seekable = AVIO_SEEKABLE_NORMAL;
    if (in->io.start) in->io.start(handle);

    // Probe the format from the first 16 KiB, then go back to the start.
    uint8_t probe[kProbeSize + AVPROBE_PADDING_SIZE] = {};
    int got = 0;
    while (got < kProbeSize) {
        const int n = in->io.read(handle, probe + got, kProbeSize - got);
        if (n <= 0) break;
        got += n;
    }
    if (!netFile && in->io.valid && !in->io.valid(handle)) return false;
    AVProbeData pd{};
    pd.filename = "";
    pd.buf = probe;
    pd.buf_size = got;
    *probed = av_probe_input_format(&pd, 1);
    if (in->io.seek) in->io.seek(handle, 0, SEEK_SET);
    return true;
}

// Seeks near the end of a very long file to find its real duration.
void checkLongFile(ks_decoder_ctx* ctx) {
    AVFormatContext* fc = ctx->formatContext;
    const float d = ctx->duration.load();
    const int64_t target = static_cast<int64_t>((d - 10.0) * AV_TIME_BASE);
    AVPacket* pkt = av_packet_alloc();
    float t = -1;
    bool timed = false;
    if (av_seek_frame(fc, -1, target, AVSEEK_FLAG_BACKWARD) >= 0 && av_read_frame(fc, pkt) >= 0) {
        ctx->useDts.store(1);
        const AVStream* st = fc->streams[pkt->stream_index];
        int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        if (ts != AV_NOPTS_VALUE) {
            t = static_cast<float>(ts * av_q2d(st->time_base) - ctx->startTime);
            timed = true;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    if (!timed)
        ctx->duration.store(d / 13.98f);
    else if (t * 1.1f < d)
        ctx->duration.store(t);
    if (av_seek_frame(fc, -1, 0, AVSEEK_FLAG_ANY) < 0 && fc->pb && !(fc->iformat->flags & AVFMT_NOFILE)) {
        // Streams without an index (raw elementary streams) cannot seek by time: go back to the first byte, or the
        // file would play from wherever the check left it.
        avio_seek(fc->pb, 0, SEEK_SET);
        avformat_flush(fc);
    }
    ctx->useDts.store(0);
    ctx->lastPts.store(-1);
}

} // namespace

namespace {

// The interrupt check of a probe started ahead. FFmpeg's file reader keeps the check it was opened with, so this
// outlives the probe: once an open takes the container over it answers for that open's context.
struct PreopenInterrupt {
    std::atomic<int> cancel{0};
    // The flag of the open waiting for the probe. The open lets go of it before it returns (the flag may go with
    // the open), under the lock, so a probe it gave up on never reads a flag that is gone.
    std::mutex adopterLock;
    const std::atomic<int>* adopterAbort = nullptr;
    std::atomic<ks_decoder_ctx*> owner{nullptr};
};

int preopenInterrupt(void* opaque) {
    auto* in = static_cast<PreopenInterrupt*>(opaque);
    if (ks_decoder_ctx* ctx = in->owner.load()) return interruptCallback(ctx);
    if (in->cancel.load()) return 1;
    std::lock_guard<std::mutex> guard(in->adopterLock);
    return in->adopterAbort && in->adopterAbort->load() ? 1 : 0;
}

// What the probe thread and its handle share. The thread may outlive the handle: a read that does not answer the
// interrupt check (a file on a stalled mount) is left to finish on its own, and the thread then frees what it opened.
struct PreopenProbe {
    std::mutex lock; // done, abandoned and fc
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    AVFormatContext* fc = nullptr; // set when the probe succeeded
};

} // namespace

struct ks_preopen {
    std::string path;
    std::thread thread;
    std::shared_ptr<PreopenProbe> probe = std::make_shared<PreopenProbe>();
    std::shared_ptr<PreopenInterrupt> interrupt = std::make_shared<PreopenInterrupt>();
};

namespace {

// How long a cancelled probe is waited for before it is left to end by itself. A probe that answers its interrupt
// check ends at its next read, long before this.
constexpr auto kProbeCancelWait = std::chrono::seconds(2);

// Waits for the probe thread until it is done or `giveUp` holds; a probe given up on is detached and cleans up after
// itself. The probed container when there is one and the probe was not given up on.
AVFormatContext* endProbe(ks_preopen* pre, const std::function<bool()>& giveUp) {
    AVFormatContext* fc = nullptr;
    bool done;
    {
        std::unique_lock<std::mutex> guard(pre->probe->lock);
        while (!pre->probe->done && !giveUp())
            pre->probe->finished.wait_for(guard, std::chrono::milliseconds(10));
        done = pre->probe->done;
        if (done)
            std::swap(fc, pre->probe->fc);
        else
            pre->probe->abandoned = true;
    }
    if (pre->thread.joinable()) {
        if (done)
            pre->thread.join();
        else
            pre->thread.detach();
    }
    return fc;
}

// The probed container of `pre` when it was started for `path`, made to answer to `ctx`; frees `pre` either way.
AVFormatContext* adoptPreopen(ks_preopen* pre, const char* path, ks_decoder_ctx* ctx,
                              const std::atomic<int>* abortOpen) {
    if (!pre) return nullptr;
    if (pre->path != path) {
        ks_preopen_cancel(pre);
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(pre->interrupt->adopterLock);
        pre->interrupt->adopterAbort = abortOpen;
    }
    // A stopped open does not wait for a probe that cannot be interrupted.
    const auto stopped = std::chrono::steady_clock::time_point::max();
    auto giveUpAt = stopped;
    AVFormatContext* fc = endProbe(pre, [&] {
        if (giveUpAt == stopped && abortOpen && abortOpen->load())
            giveUpAt = std::chrono::steady_clock::now() + kProbeCancelWait;
        return std::chrono::steady_clock::now() >= giveUpAt;
    });
    if (fc) {
        pre->interrupt->owner.store(ctx);
        ctx->inputInterrupt = pre->interrupt;
    } else {
        pre->interrupt->cancel.store(1);
    }
    {
        std::lock_guard<std::mutex> guard(pre->interrupt->adopterLock);
        pre->interrupt->adopterAbort = nullptr;
    }
    delete pre;
    return fc;
}

// Only regular files are probed ahead: opening and reading a FIFO or a device may wait for a writer for ever, and
// no interrupt check reaches a process blocked there. The test opens without waiting and does not read.
bool isRegularFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

} // namespace

int ks_is_regular_file(const char* path) {
    return path && isRegularFile(path) ? 1 : 0;
}

ks_preopen* ks_preopen_start(const char* path) {
    if (!path || path[0] != '/') return nullptr;
    auto* pre = new ks_preopen;
    pre->path = path;
    pre->thread = std::thread([path = pre->path, probe = pre->probe, interrupt = pre->interrupt] {
        pthread_setname_np(pthread_self(), "ks-preopen");
        AVFormatContext* fc = nullptr;
        if (isRegularFile(path) && !interrupt->cancel.load()) fc = avformat_alloc_context();
        if (fc) {
            fc->interrupt_callback.callback = preopenInterrupt;
            fc->interrupt_callback.opaque = interrupt.get();
            const std::string url = "file:" + path;
            if (avformat_open_input(&fc, url.c_str(), nullptr, nullptr) < 0) {
                fc = nullptr; // freed by avformat_open_input
            } else if (avformat_find_stream_info(fc, nullptr) < 0 || interrupt->cancel.load()) {
                avformat_close_input(&fc);
            }
        }
        std::lock_guard<std::mutex> guard(probe->lock);
        if (probe->abandoned && fc) avformat_close_input(&fc);
        probe->fc = fc;
        probe->done = true;
        probe->finished.notify_all();
    });
    return pre;
}

void ks_preopen_cancel(ks_preopen* pre) {
    if (!pre) return;
    pre->interrupt->cancel.store(1);
    const auto giveUpAt = std::chrono::steady_clock::now() + kProbeCancelWait;
    AVFormatContext* fc = endProbe(pre, [giveUpAt] { return std::chrono::steady_clock::now() >= giveUpAt; });
    if (fc) avformat_close_input(&fc);
    delete pre;
}

ks_decoder_ctx* ks_init_decoder(const char* path, void* handle, int threads, const std::atomic<int>* abortOpen,
                                ks_preopen* pre) {
    if (!path) {
        ks_preopen_cancel(pre);
        return nullptr;
    }
    auto* ctx = new ks_decoder_ctx;
    // The opener's flag is watched during the open only: the context may outlive its opener.
    ctx->openAbort = abortOpen;
    std::snprintf(ctx->path, sizeof(ctx->path), "%s", path);
    ctx->packet = av_packet_alloc();

    const bool ftp = handle && startsWith(path, "ftp:");
    const bool netFile = handle && startsWith(path, "[google]");
    const AVInputFormat* probed = nullptr;
    AVDictionary* options = nullptr;
    std::string url;

    // A probe started ahead for this very file is taken over; it is never used for an input of another kind.
    AVFormatContext* preopened = !handle ? adoptPreopen(pre, path, ctx, abortOpen) : (ks_preopen_cancel(pre), nullptr);

    ctx->formatContext = avformat_alloc_context();
    if (!ctx->formatContext || !ctx->packet) {
        if (preopened) avformat_close_input(&preopened);
        freeDecoder(ctx);
        return nullptr;
    }
    ctx->formatContext->interrupt_callback.callback = interruptCallback;
    ctx->formatContext->interrupt_callback.opaque = ctx;

    ctx->networkSource = ftp || netFile || startsWith(path, "http") || startsWith(path, "rtsp") ? 1 : 0;
    void (*cancelInput)(void*) = nullptr;
    if (ftp || netFile) {
        std::lock_guard<std::mutex> lock(g_inputLock);
        cancelInput = netFile ? g_netFileInput.cancel : g_ftpInput.cancel;
    }
    AbortWatch watch(abortOpen, cancelInput, handle);
    // Every way out of the open stops the watch before the input is closed.
    auto failOpen = [&] {
        watch.stop();
        freeDecoder(ctx);
        return nullptr;
    };
    if (ftp || netFile) {
        if (!openCustomInput(ctx, handle, netFile, &probed, &watch)) return failOpen();
        ctx->formatContext->pb = ctx->ioContext;
        ctx->formatContext->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else if (startsWith(path, "http") || startsWith(path, "rtsp")) {
        static std::once_flag network;
        std::call_once(network, [] { avformat_network_init(); });
        url = path;
        // Network sources: certificates and host names are verified, only streaming protocols may be reached, and a
        // server that stops answering fails the read instead of hanging it.
        const auto timeoutUs = std::to_string(static_cast<int64_t>(g_networkTimeout.load() * 1000000));
        av_dict_set(&options, "protocol_whitelist", "http,https,tls,tcp,udp,rtp,rtsp,srtp,crypto,data,httpproxy", 0);
        av_dict_set(&options, "tls_verify", "1", 0);
        // The same trusted certificates as the network-file layer: KESTREL_CA_FILE names them, else the system's.
        const char* ca = std::getenv("KESTREL_CA_FILE");
        av_dict_set(&options, "ca_file", ca && *ca ? ca : "/etc/ssl/certs/ca-certificates.crt", 0);
        av_dict_set(&options, "rw_timeout", timeoutUs.c_str(), 0);
        av_dict_set(&options, "timeout", timeoutUs.c_str(), 0);
    } else {
        url = std::string("file:") + path;
    }

    AVFormatContext* fc = ctx->formatContext;
    if (preopened) {
        avformat_free_context(fc);
        fc = preopened;
        ctx->formatContext = fc;
        av_dict_free(&options);
        if (abortOpen && abortOpen->load()) return failOpen();
    } else {
        int rc = avformat_open_input(&fc, url.c_str(), probed, &options);
        av_dict_free(&options);
        if (rc < 0) {
            ctx->formatContext = nullptr; // freed by avformat_open_input
            return failOpen();
        }
        ctx->formatContext = fc;
        if (avformat_find_stream_info(fc, nullptr) < 0 || (abortOpen && abortOpen->load())) return failOpen();
    }
    watch.stop();
    ctx->openAbort = nullptr;

    if (fc->start_time != AV_NOPTS_VALUE) ctx->startTime = static_cast<float>(fc->start_time / 1000000.0);
    const float duration = fc->duration == AV_NOPTS_VALUE || fc->duration < 0
                               ? kMissingDuration
                               : static_cast<float>(fc->duration / 1000000.0);
    ctx->duration.store(duration);
    ctx->durationEstimated = fc->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE ? 1 : 0;
    if (duration > kLongFile) checkLongFile(ctx);

    ctx->seekTarget.store(-1);
    ks_select_stream(ctx, 0, 0, 0);
    if (AVStream* v = selected(ctx, KS_VIDEO)) {
        ctx->width.store(v->codecpar->width);
        ctx->height.store(v->codecpar->height);
    }
    ctx->decoderThreads = threads > 0 ? threads : g_defaultThreads.load();

    if (ftp) {
        CustomInput* in = customInputOf(ctx);
        if (in && in->io.valid && !in->io.valid(in->handle)) {
            freeDecoder(ctx);
            return nullptr;
        }
    }
    g_openCount.fetch_add(1);
    return ctx;
}

void ks_select_stream(ks_decoder_ctx* ctx, int video, int audio, int subtitle) {
    if (!ctx || !ctx->formatContext) return;
    const int wanted[3] = {video, audio, subtitle};
    int count[3] = {0, 0, 0};
    for (auto& s : ctx->selectedStream)
        s.store(-1);
    AVFormatContext* fc = ctx->formatContext;
    for (unsigned i = 0; i < fc->nb_streams; ++i) {
        const int kind = ks_stream_kind(fc->streams[i]);
        if (kind < 0) continue;
        if (wanted[kind] >= 0 && count[kind] == wanted[kind]) ctx->selectedStream[kind].store(static_cast<int>(i));
        ++count[kind];
    }
    for (int k = 0; k < 3; ++k)
        ctx->streamCount[k].store(count[k]);
    if (video >= 0 && count[KS_VIDEO] > 1) {
        const int best =
            av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, ctx->selectedStream[KS_AUDIO].load(), nullptr, 0);
        if (best >= 0) ctx->selectedStream[KS_VIDEO].store(best);
    }
}

const char* ks_get_video_info(ks_decoder_ctx* ctx, int* width, int* height) {
    if (!ctx) return nullptr;
    AVStream* st = selected(ctx, KS_VIDEO);
    if (!st) return nullptr;
    const AVCodecParameters* par = ctx->codecContext[KS_VIDEO] ? nullptr : st->codecpar;
    const int w = par ? par->width : ctx->codecContext[KS_VIDEO]->width;
    const int h = par ? par->height : ctx->codecContext[KS_VIDEO]->height;
    if (width) *width = w;
    if (height) *height = h;
    ctx->width.store(w);
    ctx->height.store(h);
    return avcodec_get_name(st->codecpar->codec_id);
}

int ks_input_seekable(ks_decoder_ctx* ctx) {
    if (!ctx || !ctx->formatContext) return 0;
    const AVIOContext* pb = ctx->formatContext->pb;
    // Inputs of their own (RTSP) seek by time; byte inputs must reach any position.
    return !pb || (pb->seekable & AVIO_SEEKABLE_NORMAL) ? 1 : 0;
}

int ks_local_source(const ks_decoder_ctx* ctx) {
    return !ctx->ioContext && std::strncmp(ctx->path, "http", 4) != 0 && std::strncmp(ctx->path, "rtsp", 4) != 0;
}

int ks_input_failed(ks_decoder_ctx* ctx, int readResult) {
    if (readResult >= 0 || readResult == AVERROR_EXIT || !ctx || !ctx->formatContext) return 0;
    const AVIOContext* pb = ctx->formatContext->pb;
    if (!pb) return readResult != AVERROR_EOF ? 1 : 0;
    // Demuxers report a broken transfer in their own words (end of file, invalid data): the byte input tells
    // what happened. A server that closes the connection before the announced size is a failure too.
    if (pb->error < 0 && pb->error != AVERROR_EOF && pb->error != AVERROR_EXIT) return 1;
    const int64_t size = avio_size(ctx->formatContext->pb);
    return pb->eof_reached && size > 0 && pb->pos < size ? 1 : 0;
}

void ks_seek_input(ks_decoder_ctx* ctx, int64_t timestamp, int flags) {
    if (!ctx || !ctx->formatContext) return;
    AVFormatContext* fc = ctx->formatContext;
    // A server without byte ranges can only send the file again from its start: a seek back (or one that may need
    // the key frame before the read position) starts the transfer over and reads forward to the target; a seek
    // well ahead reads forward from where the input is.
    constexpr double kForwardMargin = 10.0;
    const double target = static_cast<double>(timestamp) / AV_TIME_BASE - ctx->startTime;
    if (fc->pb && !ks_input_seekable(ctx) && target < ctx->lastReadTime.load() + kForwardMargin &&
        avio_seek(fc->pb, 0, SEEK_SET) >= 0)
        avformat_flush(fc);
    if (av_seek_frame(fc, -1, timestamp, flags) < 0) av_seek_frame(fc, -1, timestamp, flags | AVSEEK_FLAG_ANY);
    ctx->lastReadTime.store(-1);
}

int ks_hybrid_decode_available(ks_decoder_ctx* ctx) {
    if (!ctx) return 0;
    // The segmenter reads the file in any order; an input that can only start over cannot feed it.
    if (!ks_input_seekable(ctx)) return 0;
    AVStream* st = videoStreamForProbe(ctx);
    if (!st || st->codecpar->codec_id != AV_CODEC_ID_H264 || !is420(st->codecpar->format)) return 0;
    return std::strcmp(ctx->formatContext->iformat->name, "mpegts") == 0 ? 0 : 1;
}

int ks_quicktime_decode_available(ks_decoder_ctx* ctx) {
    if (!ctx || ctx->ioContext) return 0;
    AVStream* st = videoStreamForProbe(ctx);
    if (!st) return 0;
    const AVCodecID id = st->codecpar->codec_id;
    if (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_MPEG4) return 0;
    return is420(st->codecpar->format) ? 1 : 0;
}

// Creates the audio packet queue and PCM ring (and starts the audio thread when the core runs its own threads).
// The ring is published last: the renderer and the control functions take its presence as "the audio side exists".
void ks_create_audio_side(ks_decoder_ctx* ctx, int capacity) {
    ctx->audioPacketQueue = ks_init_packet_queue(capacity);
    if (ctx->audioPacketQueue) ctx->audioPacketQueue->event = &ctx->event;
    ks_stream_queue* ring = ks_init_stream_queue(960000);
    ks_set_stream_sample_rate(ring, 48000);
    ring->event = &ctx->event;
    ctx->outSampleRate.store(48000);
    ctx->outBytesPerSecond.store(192000);
    ctx->pcmRing.store(ring, std::memory_order_release);
}

int ks_audio_queue_capacity() {
    return g_systemVersion.load() >= 8.0f ? 32768 : 8192;
}

void ks_prepare(ks_decoder_ctx* ctx, int hybrid, int startThreads) {
    if (!ctx || !ctx->formatContext) return;
    ctx->startThreads.store(startThreads);
    ctx->interruptIO.store(0);
    ctx->usesSubtitleRing.store(1);
    for (int kind = 0; kind < 3; ++kind) {
        AVStream* st = selected(ctx, kind);
        if (!st) continue;
        bool noDecoder = false;
        AVCodecContext* cc =
            makeCodec(ctx, st, kind == KS_VIDEO ? ctx->decoderThreads : 1, kind != KS_SUBTITLE, &noDecoder);
        if (kind == KS_SUBTITLE) {
            // A subtitle stream without a decoder keeps its unopened context: its packets are taken as raw text.
            if (cc && !noDecoder && avcodec_open2(cc, cc->codec, nullptr) < 0) avcodec_free_context(&cc);
            if (!cc) ctx->selectedStream[kind].store(-1);
        } else if (!cc || noDecoder) {
            avcodec_free_context(&cc);
            ctx->selectedStream[kind].store(-1);
        } else if (kind == KS_VIDEO) {
            ctx->width.store(cc->width);
            ctx->height.store(cc->height);
        }
        ctx->codecContext[kind] = cc;
    }

    const int memoryClass = g_memoryClass.load();
    int audioCapacity = ks_audio_queue_capacity();
    if (memoryClass == 2 && ctx->height.load() >= 720) audioCapacity = audioCapacity * 2 / 3;

    AVCodecContext* audio = ctx->codecContext[KS_AUDIO];
    ctx->hybrid.store(hybrid);
    if (audio && (audio->sample_rate == 0 || audio->ch_layout.nb_channels == 0)) {
        avcodec_free_context(&ctx->codecContext[KS_AUDIO]);
        ctx->selectedStream[KS_AUDIO].store(-1);
        audio = nullptr;
    }
    if (!audio) {
        ctx->audioExited.store(1);
    } else {
        ks_create_audio_side(ctx, audioCapacity);
        ctx->audioExited.store(0);
        ctx->audioRunning.store(1);
        if (startThreads) startThread(ctx, KS_AUDIO, decode_audio_thread);
    }
    if (hybrid) return;

    AVCodecContext* video = ctx->codecContext[KS_VIDEO];
    if (!video) {
        ctx->videoExited.store(1);
        ctx->demuxExited.store(0);
        ctx->demuxRunning.store(1);
        if (startThreads) startThread(ctx, 2, ks_decode_thread);
        return;
    }
    ctx->pitch.store(video->width);
    const int capacity = std::min(ks_picture_capacity(video->width, video->height, memoryClass),
                                  ks_picture_capacity_for_bytes(video->width, video->height, video->pix_fmt));
    ctx->pictureCapacity.store(capacity);
    ctx->picturePool = ks_init_alloc(capacity);
    ks_queue* pictures = ks_init_queue(capacity, sizeof(void*));
    pictures->event = &ctx->event;
    ctx->pictureQueue.store(pictures);
    ctx->dropBudget.store(3 * capacity);
    ctx->startFrames.store(std::min(capacity, 15));
    ctx->videoPacketQueue = ks_init_packet_queue(240);
    ctx->videoPacketQueue->event = &ctx->event;
    ctx->videoRunning.store(1);
    AVStream* vs = selected(ctx, KS_VIDEO);
    const AVRational sar = vs->codecpar->sample_aspect_ratio;
    ctx->sampleAspect = sar.num >= 1 && sar.den >= 1 ? static_cast<float>(av_q2d(sar)) : 1.0f;
    if (startThreads) {
        ctx->videoExited.store(0);
        startThread(ctx, KS_VIDEO, decode_video_thread);
        ctx->demuxExited.store(0);
        ctx->demuxRunning.store(1);
        startThread(ctx, 2, ks_decode_thread);
    } else {
        ctx->demuxRunning.store(1);
    }
}

namespace {
bool allExited(ks_decoder_ctx* ctx) {
    return ctx->videoExited.load() && ctx->demuxExited.load() && ctx->audioExited.load();
}
} // namespace

namespace {

// Contexts still being freed after ks_release_decoder returned. The process waits for them at exit, so none is cut
// off halfway through.
struct Finishing {
    std::mutex lock; // guards count
    std::condition_variable done;
    int count = 0;
};

Finishing& finishing() {
    static Finishing* f = [] {
        auto* made = new Finishing; // never destroyed: the exit handler below still uses it
        std::atexit([] {
            Finishing& self = finishing();
            std::unique_lock<std::mutex> guard(self.lock);
            self.done.wait_for(guard, std::chrono::seconds(3), [&self] { return self.count == 0; });
        });
        return made;
    }();
    return *f;
}

// Tells every loop to end and wakes it.
void stopLoops(ks_decoder_ctx* ctx) {
    ctx->endOfFile.store(0);
    ctx->readError.store(0);
    ks_clear_garbled(ctx);
    ctx->seekMode.store(0);
    ctx->abortWait.store(1);
    ks_wake(ctx);
    ks_wait_for(ctx, 1 << 30, [ctx] { return ctx->waiting.load() == 0; });

    // A loop that is not running has nothing to finish; loops the caller runs itself end like the core's threads.
    if (!ctx->videoRunning.load()) ctx->videoExited.store(1);
    if (!ctx->demuxRunning.load()) ctx->demuxExited.store(1);
    if (!ctx->audioRunning.load()) ctx->audioExited.store(1);
    ctx->videoRunning.store(0);
    ctx->demuxRunning.store(0);
    ctx->audioRunning.store(0);
    ks_wake(ctx);
}

// Waits up to 1 s for `exited`, then unblocks a custom input and waits up to 2 s more.
template <class Pred> void awaitExits(ks_decoder_ctx* ctx, Pred exited) {
    if (ks_wait_for(ctx, 1000, exited)) return;
    ctx->interruptIO.store(1);
    ks_should_release_decoder(ctx);
    if (!ks_wait_for(ctx, 2000, exited)) std::fprintf(stderr, "release fail\n");
}

// Joins the stopped threads, then closes the codecs and releases the queues.
void finishUnprepare(ks_decoder_ctx* ctx, bool resetCueRing) {
    // The threads read the record until they return, so they are always joined before anything is freed. The demux
    // thread goes first: it may still start the audio thread.
    joinThread(ctx, 2);
    // The demux thread may have started the audio thread after the stop: it ends on this (and the wake).
    ctx->audioRunning.store(0);
    ks_wake(ctx);
    joinThread(ctx, KS_VIDEO);
    joinThread(ctx, KS_AUDIO);

    for (int kind = 0; kind < 3; ++kind)
        avcodec_free_context(&ctx->codecContext[kind]);
    // No thread is left to answer a pause: a later ks_prepare starts from a clean handshake.
    for (auto* flag : {&ctx->videoPauseRequest, &ctx->videoPausedAck, &ctx->demuxPauseRequest, &ctx->demuxPausedAck,
                       &ctx->audioPauseRequest, &ctx->audioPausedAck})
        flag->store(0);
    ctx->videoExited.store(0);
    ctx->demuxExited.store(0);
    ctx->audioExited.store(0);
    if (resetCueRing && ctx->usesSubtitleRing.load()) ResetSubtitleSteram(nullptr);
    ks_release_all_queue(ctx);
    if (ctx->eac3Decoder) {
        release_dolby_decoder(ctx->eac3Decoder);
        ctx->eac3Decoder = nullptr;
    }
    ctx->interruptIO.store(0);
}

} // namespace

void ks_unprepare(ks_decoder_ctx* ctx) {
    if (!ctx) return;
    stopLoops(ctx);
    awaitExits(ctx, [ctx] { return allExited(ctx); });
    finishUnprepare(ctx, true);
}

void ks_should_release_decoder(ks_decoder_ctx* ctx) {
    if (!ctx) return;
    // FFmpeg's own network reads (and the loopback HLS server's, which reads the same input) give up at once, so
    // no one joining their threads waits for a stalled server.
    ctx->interruptIO.store(1);
    ks_wake(ctx);
    CustomInput* in = customInputOf(ctx);
    if (in && in->handle && in->io.cancel) in->io.cancel(in->handle);
}

void ks_release_decoder(ks_decoder_ctx* ctx) {
    if (!ctx) return;
    const bool ring = ctx->usesSubtitleRing.load();
    stopLoops(ctx);
    // The demux and audio loops leave at once. The video loop may be inside the decoder, which first finishes the
    // frames its threads have in flight, and closing a frame-threaded codec waits for them again: tens of
    // milliseconds the closing player need not wait for. Once the loops that reach process-wide state are gone (the
    // demux thread feeds the cue ring), the video side and the freeing finish on a thread of their own.
    awaitExits(ctx, [ctx] { return ctx->demuxExited.load() && ctx->audioExited.load(); });
    joinThread(ctx, 2);
    ctx->audioRunning.store(0);
    ks_wake(ctx);
    joinThread(ctx, KS_AUDIO);
    if (ring) {
        ResetSubtitleSteram(nullptr);
        ReleaseSubtitleStream(nullptr);
    }
    // The source's handle belongs to its caller, who may free it once this returns; nothing reads it any more.
    if (CustomInput* in = customInputOf(ctx)) {
        if (in->handle && in->io.close) in->io.close(in->handle);
        in->handle = nullptr;
    }
    auto finish = [ctx] {
        awaitExits(ctx, [ctx] { return allExited(ctx); });
        finishUnprepare(ctx, false);
        swr_free(&ctx->resampler);
        freeDecoder(ctx);
    };
    if (ctx->threads[KS_VIDEO]) {
        Finishing& f = finishing();
        {
            std::lock_guard<std::mutex> guard(f.lock);
            ++f.count;
        }
        std::thread([finish, &f] {
            finish();
            {
                std::lock_guard<std::mutex> guard(f.lock);
                --f.count;
            }
            f.done.notify_all();
        }).detach();
    } else {
        finish();
    }
    // Count down only what was counted up: thumbnail and information contexts open and close alongside playback.
    int n = g_openCount.load();
    while (n > 0 && !g_openCount.compare_exchange_weak(n, n - 1)) {
    }
}

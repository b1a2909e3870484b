#pragma once
// The playback core: one ks_decoder_ctx per opened source, a demux thread feeding packet queues, a video thread
// filling the picture queue and an audio thread filling the PCM ring. The threads coordinate through the atomic flags
// of the record. Every wait of a thread or a control function lasts at most its time-out (10 ms for a pause check, for
// example) and ends early when the context's event is woken: by any ring of the context when an item comes or goes,
// and by whoever flips a flag (see ks_pause/ks_resume/ks_seek). A wait may name the kinds of change it waits for
// (KS_EV_*) and then sleeps through the others.
//
// Data flow:  demuxer --(ks_add_packet)--> videoPacketQueue --> decode_video_thread --> pictureQueue --> display
//                                      \-> audioPacketQueue --> decode_audio_thread --> pcmRing -------> ar_ renderer
//                                      \-> ks_decode_subtitle -------------------------------------> cue ring
#include "engine/ks_queue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVStream;
struct AVSubtitle;
struct AVIOContext;
struct SwrContext;
struct SubtitleStream;

enum { KS_VIDEO = 0, KS_AUDIO = 1, KS_SUBTITLE = 2 };

// Payload of one picture-queue slot: time, then the Y plane (pitch × height), then U and V ((pitch/2) × (height/2)
// each). The payload size is pitch × height × 3 / 2 + 4. A picture decoded without conversion keeps its planes in
// the decoder's frame instead (payload: the time only); ks_get_picture_planes says where the planes of either are.
struct ks_picture {
    float time; // media time in seconds of the decoded frame
    uint8_t planes[1];
};

struct ks_decoder_ctx {
    void* eac3Decoder = nullptr; // E-AC-3/AC-3 decoder record (init_dolby_decoder), or NULL
    AVFormatContext* formatContext = nullptr;
    AVCodecContext* codecContext[3] = {nullptr, nullptr, nullptr};
    std::atomic<int> streamCount[3] = {0, 0, 0};
    std::atomic<int> selectedStream[3] = {-1, -1, -1};
    std::atomic<int> pendingStream[3] = {-1, -1, -1};
    std::atomic<int> pendingPcmBytes{0};
    char path[4096] = {};
    std::shared_ptr<void> inputInterrupt; // the interrupt check of an input probed ahead (lives as long as it)

    ks_queue* videoPacketQueue = nullptr;
    ks_queue* audioPacketQueue = nullptr;
    std::atomic<ks_queue*> pictureQueue{nullptr};
    std::atomic<ks_stream_queue*> pcmRing{nullptr};
    ks_alloc_pool* picturePool = nullptr;

    int decoderThreads = 0;
    std::atomic<int> hybrid{0};
    std::atomic<int> startThreads{0};

    std::atomic<int> videoPausedAck{0}, videoPauseRequest{0}, videoRunning{0}, videoExited{0};
    std::atomic<int> demuxPausedAck{0}, demuxPauseRequest{0}, demuxRunning{0}, demuxExited{0};
    // The demux thread is inside a read of the source (which a stalled server may hold for long): a pause does not
    // wait for it, since the thread looks at its pause request again before it routes what it read.
    std::atomic<int> demuxReading{0};
    std::atomic<int> audioPausedAck{0}, audioPauseRequest{0}, audioRunning{0}, audioExited{0};
    std::atomic<int> abortWait{0};
    std::atomic<int> waiting{0};
    std::atomic<int> packetHeld{0};

    void* netHandle = nullptr;   // custom-input handle (FTP stream reader or network file), else NULL
    uint8_t* ioBuffer = nullptr; // the custom input's 32 KiB buffer
    AVIOContext* ioContext = nullptr;

    std::atomic<float> lastAudioTime{-1};
    float startTime = 0;
    std::atomic<float> duration{0};
    std::atomic<float> seekTarget{-1};
    std::atomic<int> seekMode{0};
    // Held by a thread that pauses the core to work on its queues itself (the sound catching up with the system
    // player, the loopback stream's jump), so two of them never interleave.
    std::mutex controlLock;
    std::atomic<int> seekFlags{0};
    std::atomic<int> skipLevel{0};
    std::atomic<int> pitch{0};
    std::atomic<int> width{0}, height{0};
    std::atomic<int> startFrames{0};
    std::atomic<int> dropBudget{0};
    std::atomic<int> endOfFile{0};
    // Set with endOfFile when reading stopped on a failure of the source (a network error, a transfer cut short)
    // rather than at its end.
    std::atomic<int> readError{0};
    // A source read over the network (HTTP, RTSP, FTP, the network-file layer); set by the open.
    int networkSource = 0;
    // The length is the container's guess from the bit rate and the size (no index, no header that tells it): the
    // file may end well before it.
    int durationEstimated = 0;
    // Per kind (video, audio): the packets of the selected stream stopped decoding (a run of them rejected) and have
    // not recovered since. Damage the decoders recover from clears it again; where it lasts to the end of a network
    // source's data, the server sent what is not the file (ks_read_error). Cleared by a seek and a loopback jump.
    std::atomic<int> garbled[2] = {0, 0};
    // Per kind: media time where the packets that set `garbled` began to be rejected.
    std::atomic<float> garbledFrom[2] = {0, 0};
    std::atomic<float> lastVideoTime{0};
    float sampleAspect = 1.0f;
    std::atomic<int64_t> lastPts{-1};
    std::atomic<int> pictureCapacity{0};
    std::atomic<int> useDts{0};
    std::atomic<int> outSampleRate{0};
    std::atomic<int> outBytesPerSecond{0};
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr; // the demux thread's read packet
    std::atomic<int> background{0};
    std::atomic<float> audioDelay{0};
    int netFileSource = 0;

    // Pins discard level 0 and turns frame dropping off, so every picture is decoded exactly (tests, tools).
    std::atomic<int> exactDecode{0};
    // Set once ks_prepare ran: only such a context resets or releases the process-wide cue ring, so a context
    // opened for a thumbnail or for media information never touches the ring of the playing file.
    std::atomic<int> usesSubtitleRing{0};
    // Set while stopping: makes blocked FFmpeg I/O of this context give up.
    std::atomic<int> interruptIO{0};
    // The opener's own stop flag (or NULL): raised, it ends an open that waits on the network.
    const std::atomic<int>* openAbort = nullptr;
    // Media time of the last packet the demux thread read; -1 none (where a seek of an unseekable input starts).
    std::atomic<float> lastReadTime{-1};
    // The decoders were drained after the end of the file (their last frames are out).
    std::atomic<int> videoDrained{0};
    std::atomic<int> audioDrained{0};
    // Write side of the audio thread's resampler key (format, rate, channels, output channels).
    int swrFormat = -1, swrRate = 0, swrChannels = 0, swrOutChannels = 0;
    // Threads started by ks_prepare (opaque; joined or detached by ks_unprepare).
    void* threads[3] = {nullptr, nullptr, nullptr};
    // Woken by the context's rings and on every flag change the threads wait for.
    ks_event event;
};

// Flags a change to every thread waiting on the context.
inline void ks_wake(ks_decoder_ctx* ctx) {
    ctx->event.wake();
}
// Waits up to `ms` for pred(), woken early by changes of the given kinds (KS_EV_*); returns pred(). A waiter that
// names kinds must name every kind of change that can make its pred() true (ks_wake's flags are always included).
template <class Pred> bool ks_wait_for(ks_decoder_ctx* ctx, int ms, Pred pred, unsigned kinds = KS_EV_ALL) {
    return ctx->event.waitFor(ms, pred, kinds | KS_EV_FLAGS);
}

// ---- opening and closing (decoder context) ----
void ks_set_decoder_threads(int n);
int ks_decoder_open_count();
void setMusicPlayingMode(int flag);
// A local file whose container is read and probed on a thread of its own ahead of its open, so the probe overlaps
// what the caller does until then. ks_preopen_start returns null for anything but an absolute path.
struct ks_preopen;
ks_preopen* ks_preopen_start(const char* path);
// Stops the probe (at its next read) and frees what it opened; null is ignored.
void ks_preopen_cancel(ks_preopen* pre);
// 1 when the path names a regular file (links followed), told without waiting on a FIFO or a device.
int ks_is_regular_file(const char* path);
// `abortOpen`, when given, is watched while the open waits on the network: raised, the open gives up at once.
// `pre`, when given, is consumed: an open of the same local path takes over its probed container (waiting for the
// probe to end), any other open cancels it.
ks_decoder_ctx* ks_init_decoder(const char* path, void* handle, int threads,
                                const std::atomic<int>* abortOpen = nullptr, ks_preopen* pre = nullptr);
void ks_select_stream(ks_decoder_ctx* ctx, int video, int audio, int subtitle);
const char* ks_get_video_info(ks_decoder_ctx* ctx, int* width, int* height);
int ks_hybrid_decode_available(ks_decoder_ctx* ctx);
int ks_quicktime_decode_available(ks_decoder_ctx* ctx);
void ks_prepare(ks_decoder_ctx* ctx, int hybrid, int startThreads);
void ks_unprepare(ks_decoder_ctx* ctx);
// Unblocks the source before a stop: a custom input is cancelled, FFmpeg's own network I/O gives up at once.
void ks_should_release_decoder(ks_decoder_ctx* ctx);
void ks_release_decoder(ks_decoder_ctx* ctx);
// 1 when the source can be read from any byte position (a server without byte ranges can only start over).
int ks_input_seekable(ks_decoder_ctx* ctx);
// Seeks the demuxer on all streams to `timestamp` (AV_TIME_BASE units, container time) with the FFmpeg seek flags,
// at any frame when that fails. An input that cannot seek in bytes is read again from its start when the target
// may lie behind what was read.
void ks_seek_input(ks_decoder_ctx* ctx, int64_t timestamp, int flags);
// 1 for a file on this machine (no I/O of its own, no HTTP or RTSP address), else 0.
int ks_local_source(const ks_decoder_ctx* ctx);
// Given a failed av_read_frame result: 1 when the source failed (an I/O error, or a transfer that ended before the
// size it announced), 0 when the end of the file was reached (or the read was interrupted by a stop).
int ks_input_failed(ks_decoder_ctx* ctx, int readResult);

// 1 when AC-3/E-AC-3 go through FFmpeg's decoders on the audio thread (thread count below 2).
int ks_sw_ac3();

// Values of the device profile the core sizes itself by; set at start-up (defaults: memory class 0, system 12.0).
void ks_set_low_memory_system(int memoryClass);
int ks_low_memory_system();
void ks_set_system_version(float version);
float ks_system_version();
// Read/write timeout of network sources in seconds (default 15); an unanswering server fails the open after it.
void ks_set_network_timeout(double seconds);
double ks_network_timeout();

// Custom inputs: the network file layer registers its readers here. `read` returns bytes read or a negative code;
// `seek` answers whence AVSEEK_SIZE (0x10000) with the size; `valid` tells whether the reader still works.
struct ks_custom_input {
    // Starts the transfer at the first byte, once, before the first read (none: the handle is ready as it comes).
    void (*start)(void* handle) = nullptr;
    int (*read)(void* handle, uint8_t* buffer, int size) = nullptr;
    int64_t (*seek)(void* handle, int64_t offset, int whence) = nullptr;
    void (*close)(void* handle) = nullptr;
    void (*cancel)(void* handle) = nullptr;
    int (*valid)(void* handle) = nullptr;
};
// "ftp:" paths use the FTP stream reader, "[google]" paths the network file layer.
void ks_set_ftp_stream_input(const ks_custom_input& io);
void ks_set_net_file_input(const ks_custom_input& io);

// KS_VIDEO, KS_AUDIO or KS_SUBTITLE for a stream, -1 for any other kind.
int ks_stream_kind(const AVStream* st);

// Picture-queue capacity for a picture size and memory class.
int ks_picture_capacity(int width, int height, int memoryClass);
// The picture queue's bound by bytes: the slots for pictures of this size and AVPixelFormat (as they are stored) that
// kPictureQueueBytes holds, at least kMinPictureSlots. The queue takes the smaller of this and the count above.
constexpr int64_t kPictureQueueBytes = 24 << 20;
constexpr int kMinPictureSlots = 4;
int ks_picture_capacity_for_bytes(int width, int height, int pixelFormat);

// ---- demux and decode threads ----
void ks_decode_thread(ks_decoder_ctx* ctx);
void decode_video_thread(ks_decoder_ctx* ctx);
void decode_audio_thread(ks_decoder_ctx* ctx);
int ks_add_packet(ks_decoder_ctx* ctx, AVPacket* pkt);
void ks_skip_frame(ks_decoder_ctx* ctx, int level);
void ks_decode_subtitle(ks_decoder_ctx* ctx, AVPacket* pkt);
// Media time of a video packet (advances lastPts / useDts as it goes).
float ks_video_packet_time(ks_decoder_ctx* ctx, const AVPacket* pkt);
void set_audio_packet_time(ks_decoder_ctx* ctx, const AVPacket* pkt, int bytes);

// Parser of one embedded ASS dialogue ("Dialogue: layer,start,end,style,name,ml,mr,mv,effect,text"): fills start and
// end (seconds) and the plain text (at most textSize - 1 bytes). The player's subtitle parser plugs in here; the
// built-in one strips override blocks and turns "\N" into line feeds.
using ks_ass_parser_fn = void (*)(const char* dialogue, float* start, float* end, char* text, int textSize);
void ks_set_ass_parser(ks_ass_parser_fn parser);

// ---- thread handshake and playback control ----
int ks_pause(ks_decoder_ctx* ctx);
int ks_resume(ks_decoder_ctx* ctx);
int ks_seek_mode(ks_decoder_ctx* ctx, int flag);
int ks_seek(ks_decoder_ctx* ctx, int backward, float seconds);
int ks_seek_audio(ks_decoder_ctx* ctx, int unused, float seconds);
int ks_skip_audio_stream(ks_decoder_ctx* ctx, float seconds);
float ks_wait_buffer(ks_decoder_ctx* ctx, int pictures, float seconds, int timeoutMs);
int ks_reach_end(ks_decoder_ctx* ctx);
// 1 when reading stopped on a failure of the source and everything read before it has been played: the file did not
// end, its source broke off (ks_reach_end stays 0 then).
int ks_read_error(ks_decoder_ctx* ctx);
// 1 when the source failed: its transfer broke off, or a network source's data ended in what does not decode.
int ks_source_failed(ks_decoder_ctx* ctx);
// Forgets which streams stopped decoding (a seek, a jump: what comes next is judged afresh).
void ks_clear_garbled(ks_decoder_ctx* ctx);
// The media time where a network source's data stopped decoding for good, once ks_read_error tells it; else -1.
float ks_garbled_from(ks_decoder_ctx* ctx);
// Waits up to timeoutMs until a picture is queued, PCM is buffered or the end is reached, so a consumer need not poll.
// Returns 1 when one of them holds.
int ks_wait_output(ks_decoder_ctx* ctx, int timeoutMs);
// 1 once the audio side has reached the end of the file and given every decoded byte to the PCM ring, and the ring is
// empty: what is still inside the renderer's tempo processor is then the last of the sound.
int ks_audio_reached_end(ks_decoder_ctx* ctx);
void ks_video_enter_background(ks_decoder_ctx* ctx);
void ks_video_leave_background(ks_decoder_ctx* ctx);
void ks_reset_all_queue(ks_decoder_ctx* ctx);
// The loopback stream jumped: the core's queues start over from the new place. A core that was paused stays paused.
void ks_restart_queues(ks_decoder_ctx* ctx);
void ks_release_all_queue(ks_decoder_ctx* ctx);
void ks_set_audio_delay(ks_decoder_ctx* ctx, float seconds);

// ---- what the core calls on the audio renderer, the cue ring and the E-AC-3/AC-3 decoder ----
// Master clock in media seconds (audio renderer).
double get_elasped_scaled_time();
// Process-wide cue ring; NULL means the global ring.
int AddSubtitle(SubtitleStream* ring, const char* text, int length, float time);
int AddSubtitleBitmap(SubtitleStream* ring, AVSubtitle* bitmap, float time);
void ResetSubtitleSteram(SubtitleStream* ring);
void ReleaseSubtitleStream(SubtitleStream* ring);

// The audio thread's growing PCM scratch buffer (16-bit stereo 48 kHz).
struct ks_pcm_scratch {
    uint8_t* data = nullptr;
    int capacity = 0; // recorded capacity; the allocation is 16 KiB larger
    int used = 0;
};
// Appends bytes, growing the buffer as needed.
void ks_pcm_scratch_append(ks_pcm_scratch* s, const uint8_t* bytes, int length);

// E-AC-3/AC-3 when ks_sw_ac3() is 0: decodes one coded packet into `out` (appending) and returns the bytes added.
// `isEac3` and `channels` describe the stream. Opens the decoder on first use and keeps it in ctx->eac3Decoder.
int decode_dolby_packet(ks_decoder_ctx* ctx, int isEac3, int channels, const AVPacket* pkt, ks_pcm_scratch* out);
void release_dolby_decoder(void* record);

// The loopback HLS server (see hls_server.h).
// The core's headers come before Qt's: Qt defines "slots" as a macro.
#include "engine/ks_decoder.h"

#include "engine/hls_server.h"

#include "engine/KSPlayerServices.h"
#include "engine/subtitle_stream.h"
#include "shell/SettingValue.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
}

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kRequestLineMax = 4095;
constexpr double kExpectedDuration = 1.0; // shortest key-frame segment, half-scale seconds

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- process-wide state ----
std::atomic<int> run{-1};
std::atomic<int> pause_gen{0};
std::atomic<int> reset_required{0};
std::atomic<int> last_seg{-1};
std::atomic<int> start_seg{-1};
std::atomic<int> fed_seg{-1}; // the last segment whose sound and captions went to the core since the last reset
std::atomic<float> current_playing_time{-1};
std::atomic<int> g_portSetting{-2}; // -2: not set by hls_set_port
std::atomic<int> g_boundPort[2] = {-1, -1};

ks_decoder_ctx* decoderNet = nullptr;
AVFormatContext* ic = nullptr;
bool ownsInput = false;
int video_index = -1;
double input_time_scale = 0;
int unknown_entries = 0;
std::vector<double> segment_duration;  // half-scale seconds
std::vector<double> segment_timestamp; // half-scale input ticks
std::vector<int64_t> segment_seek_ts;  // the cut key frame's own time in input ticks (seek target)
int max_duration = 0;
double last_segment_time = 0;
const char* const prefix = "a";
// Every path of a stream starts with "/" and this stream's own random name: the media are the user's, and only the
// system player, which is handed the playlist's URL, may fetch them. Another program on the machine gets 404, and
// its requests change nothing of the stream's state (which segment was sent, the sound fed to the core).
std::string sessionPath;
std::string m3u8;
std::string codecsText;
AVPacket* lastPacket = nullptr;
// The segment whose first packet the input gives next: the held packet's, or the first one while the input stands at
// its start (as the open or a rewind left it).
int input_seg = 0;
bool inputAtStart = false;

// Segments as they were sent, for a player that fetches them again (a rate change of the platform player is a seek
// that reloads what it had, from the segment it plays on): served from here, a network file is not read a second
// time. A local file is read again instead (its bytes are in the system's file cache already), and what lies before
// the segment being played is not fetched again that way: neither is kept. Touched under segmentLock only while the
// server runs.
std::atomic<size_t> g_segmentCacheBytes{48u << 20};
std::deque<std::pair<int, std::string>> segmentCache;
size_t segmentCacheBytes = 0;

const std::string* cachedSegment(int k) {
    for (const auto& entry : segmentCache)
        if (entry.first == k) return &entry.second;
    return nullptr;
}

void forgetSegment(int k) {
    for (auto it = segmentCache.begin(); it != segmentCache.end(); ++it)
        if (it->first == k) {
            segmentCacheBytes -= it->second.size();
            segmentCache.erase(it);
            return;
        }
}

// Whether segments sent are kept: for a source read over the network only.
bool keepsSegments() {
    return decoderNet && !ks_local_source(decoderNet);
}

// Drops the segments before the one before the segment being played (one more is kept for a position read just
// before the player crossed into the next segment).
void forgetPlayedSegments() {
    const float playing = current_playing_time.load();
    if (playing < 0) return;
    const int first = get_segment(playing) - 1;
    for (auto it = segmentCache.begin(); it != segmentCache.end();) {
        if (it->first >= first) {
            ++it;
            continue;
        }
        segmentCacheBytes -= it->second.size();
        it = segmentCache.erase(it);
    }
}

void cacheSegment(int k, std::string bytes) {
    const size_t limit = g_segmentCacheBytes.load();
    forgetSegment(k);
    forgetPlayedSegments();
    if (bytes.size() > limit || !keepsSegments()) return;
    bytes.shrink_to_fit(); // appended as it was written: up to twice its size otherwise
    segmentCacheBytes += bytes.size();
    segmentCache.emplace_back(k, std::move(bytes));
    while (segmentCacheBytes > limit) {
        segmentCacheBytes -= segmentCache.front().second.size();
        segmentCache.pop_front();
    }
}

void clearSegmentCache() {
    segmentCache.clear();
    segmentCacheBytes = 0;
}

std::mutex parserLock; // the external parser pointer, shared with the subtitle thread
KSSubtitleParser* subtitleParser = nullptr;

// The listeners of both ports, on the IPv4 loopback address only: every URL of the stream names that address, so
// no other program can take the player's requests by listening where "localhost" may lead first (::1). The wake
// descriptor ends the accept waits.
constexpr const char* kLoopbackHost = "127.0.0.1";
int listenFd[2] = {-1, -1};
int wakeFd = -1;
std::thread serverThreads[2];

// Connections are answered side by side, so that no other client can hold up the player's requests; what idle and
// slow clients may hold is bounded: per port at most kMaxConnections connections, the oldest of those still without
// a request line dropped first for a new one; a request line must come within kRequestLineMs; and a client that takes
// less than kMinTaken bytes in any kSendWindow seconds spent waiting on it is dropped.
constexpr int kMaxConnections = 32;
constexpr int kRequestLineMs = 2000;
constexpr int kAcceptRetryMs = 100; // after accept() found no descriptor or memory
constexpr double kSendWindow = 10.0;
constexpr size_t kMinTaken = 16 * 1024;

// Segments share the input, the held packet and the cache: one is made at a time.
std::timed_mutex segmentLock;

int segmentCount() {
    return static_cast<int>(segment_duration.size());
}

// ---- the request line ----

// ---- answers ----

void httpDate(char* out, size_t size) {
    const time_t now = time(nullptr);
    struct tm tmv;
    gmtime_r(&now, &tmv);
    strftime(out, size, "%a, %d %b %Y %H:%M:%S GMT", &tmv);
}

const char* get_mime_type(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    const std::string ext = path.substr(dot);
    if (ext == ".m3u8") return "application/x-mpegURL";
    if (ext == ".ts") return "video/MP2T";
    return "text/VTT";
}

// The pace of the connection served on this thread (each connection is answered on a thread of its own).
struct SendPace {
    double waited = 0; // seconds spent waiting for the client to take more
    size_t taken = 0;  // bytes it took meanwhile
};
thread_local SendPace pace;

bool sendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            pace.taken += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        if (pace.waited >= kSendWindow) {
            if (pace.taken < kMinTaken) return false; // too slow a reader
            pace = {};
        }
        pollfd pf{fd, POLLOUT, 0};
        const auto t0 = std::chrono::steady_clock::now();
        poll(&pf, 1, static_cast<int>(std::ceil((kSendWindow - pace.waited) * 1000)));
        pace.waited += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return true;
}

void send_headers(int fd, int status, const char* title, const char* mime, long length) {
    char date[64];
    httpDate(date, sizeof date);
    std::string h;
    char line[256];
    std::snprintf(line, sizeof line, "%s %d %s\r\n", "HTTP/1.1", status, title);
    h += line;
    std::snprintf(line, sizeof line, "Server: %s\r\n", "webserver/1.0");
    h += line;
    std::snprintf(line, sizeof line, "Date: %s\r\n", date);
    h += line;
    if (mime) {
        std::snprintf(line, sizeof line, "Content-Type: %s\r\n", mime);
        h += line;
    }
    if (length >= 0) {
        std::snprintf(line, sizeof line, "Content-Length: %ld\r\n", length);
        h += line;
    }
    std::snprintf(line, sizeof line, "Last-Modified: %s\r\n", date);
    h += line;
    h += "Connection: close\r\n\r\n";
    sendAll(fd, h.data(), h.size());
}

void sendText(int fd, const std::string& path, const std::string& body) {
    send_headers(fd, 200, "OK", get_mime_type(path), static_cast<long>(body.size()));
    sendAll(fd, body.data(), body.size());
}

void sendError(int fd, int status, const char* title) {
    const std::string body = std::to_string(status) + " " + title + "\n";
    send_headers(fd, status, title, "text/plain", static_cast<long>(body.size()));
    sendAll(fd, body.data(), body.size());
}

// ---- the segment table ----

void uniformTable(double d) {
    const int n = static_cast<int>(d / 10) + 1;
    segment_duration.assign(n, 5.0);
    segment_timestamp.resize(n);
    segment_seek_ts.resize(n);
    for (int k = 0; k < n; ++k) {
        segment_timestamp[k] = k * 5.0 / input_time_scale;
        segment_seek_ts[k] = static_cast<int64_t>(2 * segment_timestamp[k]);
    }
    segment_duration[n - 1] = d * 0.5 + 5 - 5.0 * n;
    if (segment_duration[n - 1] <= 0) segment_duration[n - 1] = 0.1;
    max_duration = 11;
    unknown_entries = 1;
}

bool keyFrameTable(double duration) {
    AVStream* st = ic->streams[video_index];
    const int entries = avformat_index_get_entries_count(st);
    if (entries <= 0) return false;
    double lastCut = 0;
    segment_duration.clear();
    segment_timestamp.assign(1, 0);
    segment_seek_ts.assign(1, 0);
    int64_t lastTs = 0;
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e) continue;
        lastTs = e->timestamp;
        if (!(e->flags & AVINDEX_KEYFRAME) || (e->flags & AVINDEX_DISCARD_FRAME)) continue;
        const double l = e->timestamp * input_time_scale * 0.5;
        if (l - lastCut >= kExpectedDuration) {
            const double d = l - lastCut;
            segment_duration.push_back(d);
            segment_timestamp.push_back(static_cast<double>(e->timestamp / 2));
            segment_seek_ts.push_back(e->timestamp);
            lastCut = l;
            last_segment_time = l;
            max_duration = std::max(max_duration, static_cast<int>(d) + 1);
        }
    }
    if (segment_duration.empty()) return false;
    double lastLength = 0;
    if (duration > 0) {
        lastLength = duration / 2 - last_segment_time;
    } else {
        // No container duration: read from the last index entry to the end for the last packet time.
        av_seek_frame(ic, video_index, lastTs, AVSEEK_FLAG_BACKWARD);
        AVPacket* pkt = av_packet_alloc();
        int64_t lastTime = 0;
        while (av_read_frame(ic, pkt) >= 0) {
            if (pkt->stream_index == video_index) {
                const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
                if (t > 0) lastTime = t;
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        lastLength = lastTime * input_time_scale * 0.5 - last_segment_time;
        av_seek_frame(ic, -1, 0, AVSEEK_FLAG_BACKWARD);
    }
    if (lastLength <= 0) lastLength = 0.1;
    segment_duration.push_back(lastLength);
    max_duration = std::max(max_duration, static_cast<int>(lastLength) + 1);
    return true;
}

// RFC 6381 text of the H.264 stream: from the avcC record, else from profile and level.
std::string avcCodecs(const AVCodecParameters* par) {
    char text[32];
    if (par->extradata && par->extradata_size >= 4 && par->extradata[0] == 1) {
        std::snprintf(text, sizeof text, "avc1.%02x%02x%02x", par->extradata[1], par->extradata[2], par->extradata[3]);
    } else {
        const int profile = par->profile > 0 ? (par->profile & 0xff) : 0x4d;
        const int level = par->level > 0 ? par->level : 0x15;
        std::snprintf(text, sizeof text, "avc1.%02x00%02x", profile, level);
    }
    return text;
}

bool init_creator(const char* name) {
    segment_duration.clear();
    segment_timestamp.clear();
    segment_seek_ts.clear();
    max_duration = 0;
    last_segment_time = 0;
    unknown_entries = 0; // decided for each stream
    ownsInput = false;
    if (decoderNet && decoderNet->formatContext) {
        ic = decoderNet->formatContext;
    } else {
        ic = nullptr;
        const std::string url = std::string("file:") + name;
        if (avformat_open_input(&ic, url.c_str(), nullptr, nullptr) < 0) return false;
        if (avformat_find_stream_info(ic, nullptr) < 0) {
            avformat_close_input(&ic);
            return false;
        }
        ownsInput = true;
    }
    video_index = -1;
    int videos = 0;
    for (unsigned i = 0; i < ic->nb_streams; ++i)
        if (ic->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(ic->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            if (video_index < 0) video_index = static_cast<int>(i);
            ++videos;
        }
    if (videos > 1) {
        const int related = decoderNet ? decoderNet->selectedStream[KS_AUDIO].load() : -1;
        const int best = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, related, nullptr, 0);
        if (best >= 0) video_index = best;
    }
    if (video_index < 0) return false;
    AVStream* st = ic->streams[video_index];
    input_time_scale = av_q2d(st->time_base);
    codecsText = avcCodecs(st->codecpar);
    const double duration = ic->duration != AV_NOPTS_VALUE && ic->duration > 0 ? ic->duration / 1e6 : 0;
    const double d = std::floor(duration);
    bool ok = true;
    if (std::strcmp(ic->iformat->name, "mpegts") == 0) {
        uniformTable(d);
    } else {
        // Some demuxers load their index on the first seek (Matroska with its cues at the end) and until then hold
        // only the entries of what the probe read, which in a short file pass for a whole index.
        const int64_t start = ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0;
        av_seek_frame(ic, -1, start, AVSEEK_FLAG_FRAME);
        const int entries = avformat_index_get_entries_count(st);
        if (entries <= 0 || d / entries > 20) {
            av_seek_frame(ic, -1, start, AVSEEK_FLAG_BACKWARD);
            if (d > 0)
                uniformTable(d);
            else
                ok = false;
        }
        if (ok && !unknown_entries) ok = keyFrameTable(duration);
    }
    if (!ok || segment_duration.empty()) {
        if (ownsInput) avformat_close_input(&ic);
        ic = nullptr;
        return false;
    }
    return true;
}

void release_creator() {
    if (lastPacket) av_packet_free(&lastPacket);
    if (ownsInput && ic) avformat_close_input(&ic);
    ic = nullptr;
    ownsInput = false;
    decoderNet = nullptr;
}

std::string playlistHeader() {
    char head[128];
    std::snprintf(head, sizeof head, "#EXTM3U\n#EXT-X-VERSION:%d\n#EXT-X-TARGETDURATION:%d\n",
                  ks_system_version() < 5 ? 3 : 4, max_duration);
    return head;
}

void generate_m3u8() {
    std::string out;
    out.reserve(segment_duration.size() * 64 + 1024);
    out += playlistHeader();
    char line[256];
    for (int k = 0; k < segmentCount(); ++k) {
        std::snprintf(line, sizeof line, "#EXTINF:%lf,\nhttp://%s:%d%s/%s/%s-%d.ts\n", segment_duration[k],
                      kLoopbackHost, g_boundPort[0].load(), sessionPath.c_str(), prefix, prefix, k);
        out += line;
    }
    out += "\n#EXT-X-ENDLIST\n";
    m3u8 = out;
}

// ---- MPEG-TS segments ----

struct Output {
    int fd = -1;
    bool failed = false;
    bool overflowed = false; // no copy is kept: more was sent than the cache may keep, or none is kept at all
    std::string kept;        // the bytes sent, for the segment cache
};

int write_data(void* opaque, uint8_t* buf, int size) {
    auto* out = static_cast<Output*>(opaque);
    // A client that went away: the segment is finished into the closed connection.
    if (!out->failed && !sendAll(out->fd, buf, static_cast<size_t>(size))) out->failed = true;
    // A copy cut short would be served as the whole segment: past the cache's size none is kept at all.
    if (!out->overflowed && out->kept.size() + static_cast<size_t>(size) > g_segmentCacheBytes.load()) {
        out->overflowed = true;
        std::string().swap(out->kept);
    }
    if (!out->overflowed) out->kept.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(size));
    return size;
}

void dropHeldPacket() {
    if (lastPacket) av_packet_free(&lastPacket);
}

int throttleMode() {
    const AVCodecParameters* par = ic->streams[video_index]->codecpar;
    const int memoryClass = ks_low_memory_system();
    if (memoryClass == 2 && par->height == 720) return 1;
    if (par->width < 1920) return 0;
    return memoryClass;
}

// AVI keeps H.264 pictures in decode order without presentation times: the pictures of a segment wait in a queue of
// at most 64 packets until the next reference picture shows the order they are displayed in, and then get their
// presentation times from the decode times of their group. The bytes and the order of the packets stay as they came.
class AviRetimer {
public:
    AviRetimer(AVFormatContext* oc, int bFrames) : m_oc(oc), m_b(std::max(1, bFrames)) {}
    ~AviRetimer() { flush(); }

    void push(AVPacket* p) {
        if (p->dts != AV_NOPTS_VALUE) p->pts = p->dts + static_cast<int64_t>(m_b + 1) * 1880;
        const uint8_t nal = p->size > 4 ? p->data[4] : 0;
        const uint8_t slice = p->size > 5 ? p->data[5] : 0;
        if (nal == 0x01 || slice > 155) { // a B picture
            ++m_count;
        } else if (nal == 0x41) { // a reference P picture closes the group of B pictures before it
            if (m_count == 0) {
                if (m_anchor && !m_queue.empty()) writeFront(1);
                m_anchor = true;
            } else {
                const int q = static_cast<int>(m_queue.size()) - m_count - 1;
                if (q > 0) writeFront(q);
                const int n = q < 0 ? m_count - 1 : m_count;
                std::vector<int64_t> t(static_cast<size_t>(n) + 1);
                for (int i = 0; i <= n && i < static_cast<int>(m_queue.size()); ++i)
                    t[static_cast<size_t>(i)] = m_queue[static_cast<size_t>(i)]->pts;
                if (!m_queue.empty()) {
                    m_queue.front()->pts = t[static_cast<size_t>(n)];
                    writeFront(1);
                }
                for (int i = 0; i < n && i < static_cast<int>(m_queue.size()); ++i)
                    m_queue[static_cast<size_t>(i)]->pts = t[static_cast<size_t>(reorder_packet(i, n, m_b))];
                writeFront(std::min<int>(n, static_cast<int>(m_queue.size())));
                m_count = 0;
                m_anchor = true;
            }
        } else { // a key frame, parameter sets, ...: everything waiting goes out
            flush();
        }
        m_queue.push_back(p);
        if (m_queue.size() >= 64) flush(); // the queue's room is used up: the group cannot be ordered
    }

    // Position i of a group of s B pictures between two reference pictures takes the time of which group member.
    static int reorder_packet(int i, int s, int b) {
        const int m = std::min(b, s - i + (i % b));
        return i + m - (i % b) - (i % m) - 1;
    }

    void flush() {
        if (m_anchor && !m_queue.empty()) {
            const int n = std::min<int>(m_count, static_cast<int>(m_queue.size()) - 1);
            std::vector<int64_t> t(static_cast<size_t>(n) + 1);
            for (int i = 0; i <= n; ++i)
                t[static_cast<size_t>(i)] = m_queue[static_cast<size_t>(i)]->pts;
            // The waiting B pictures take their times by the same rule as a closed group (each time once).
            m_queue.front()->pts = t[static_cast<size_t>(n)];
            for (int i = 0; i < n; ++i)
                m_queue[static_cast<size_t>(i) + 1]->pts = t[static_cast<size_t>(reorder_packet(i, n, m_b))];
        }
        writeFront(static_cast<int>(m_queue.size()));
        m_count = 0;
        m_anchor = false;
    }

private:
    void writeFront(int n) {
        for (int i = 0; i < n && !m_queue.empty(); ++i) {
            AVPacket* p = m_queue.front();
            m_queue.pop_front();
            // A presentation time before the decode time would make the muxer drop the picture.
            if (p->pts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE && p->pts < p->dts) p->pts = p->dts;
            av_interleaved_write_frame(m_oc, p);
            av_packet_free(&p);
        }
    }

    AVFormatContext* m_oc;
    int m_b;
    int m_count = 0;       // B pictures waiting
    bool m_anchor = false; // a reference picture waits at the head of the queue
    std::deque<AVPacket*> m_queue;
};

// Makes segment k into the connection. False when the input broke off or the client was dropped: what was sent is
// no whole segment then.
bool generateTsSegment(int fd, int k) {
    const double s = segment_timestamp[k];

    bool feed = true;
    const int last = last_seg.load();
    // GStreamer carries out a rate change as a flushing seek, after which it fetches the segment it is playing and
    // those after it again. That is no seek of the player (it announces its own through set_seek): the core has the
    // sound of those segments already, so they are served without feeding it, and its queues are left as they are.
    const float playing = current_playing_time.load();
    const bool fetchedAgain =
        k <= fed_seg.load() && !reset_required.load() && playing >= 0 && k <= get_segment(playing) + 1;
    const bool next = k == last + 1;
    if (next) {
        if (k <= fed_seg.load()) feed = false;
    } else if (k == last || fetchedAgain) {
        feed = false; // its sound and captions went to the core already
    }
    // A segment sent before and not to be fed again goes out as it was: the file is not read for it again.
    if (!feed && !reset_required.load()) {
        if (const std::string* bytes = cachedSegment(k)) {
            const bool sent = sendAll(fd, bytes->data(), bytes->size());
            last_seg = k;
            return sent;
        }
    }
    if (!next) {
        if (feed && decoderNet) {
            // A jump: the core's sound starts over from here.
            ks_restart_queues(decoderNet);
            fed_seg = -1;
        }
        start_seg = k;
    }

    ic->flags |= AVFMT_FLAG_GENPTS;
    AVStream* in = ic->streams[video_index];
    AVFormatContext* oc = nullptr;
    if (avformat_alloc_output_context2(&oc, nullptr, "mpegts", nullptr) < 0 || !oc) return true;
    Output out{fd};
    out.overflowed = !keepsSegments(); // no copy is made of what will not be kept
    const int ioSize = 32768;
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(ioSize));
    oc->pb = avio_alloc_context(ioBuffer, ioSize, 1, &out, nullptr, write_data, nullptr);
    oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVStream* os = avformat_new_stream(oc, nullptr); // add_stream: a copy of the input video stream
    avcodec_parameters_copy(os->codecpar, in->codecpar);
    os->codecpar->codec_tag = 0;
    os->time_base = in->time_base;
    if (avformat_write_header(oc, nullptr) < 0) {
        avio_context_free(&oc->pb);
        avformat_free_context(oc);
        return true;
    }
    const AVRational outTb = os->time_base;
    std::unique_ptr<AviRetimer> avi;
    if (std::strcmp(ic->iformat->name, "avi") == 0)
        avi = std::make_unique<AviRetimer>(oc, std::max(1, in->codecpar->video_delay));
    // Not AVI: written in the order read; AVI: re-timed first.
    auto writeVideo = [&](AVPacket* p) {
        if (!avi) {
            av_interleaved_write_frame(oc, p);
            return;
        }
        AVPacket* held = av_packet_alloc();
        av_packet_move_ref(held, p);
        avi->push(held);
    };

    while (pause_gen.load() && run.load() == 1)
        sleepMs(100);
    // The input goes on from where it is when it stands at this segment (its held packet, or the start of the file
    // as the open left it); otherwise it is moved there.
    const bool continues = k == input_seg && (lastPacket || (k == 0 && inputAtStart));
    if (!continues) dropHeldPacket();
    if (k == 0 && !continues) {
        if (av_seek_frame(ic, -1, 0, AVSEEK_FLAG_BACKWARD) < 0) av_seek_frame(ic, -1, 0, AVSEEK_FLAG_ANY);
    }
    inputAtStart = false;

    AVBSFContext* bsf = nullptr;
    if (const AVBitStreamFilter* f = av_bsf_get_by_name("h264_mp4toannexb")) {
        if (av_bsf_alloc(f, &bsf) == 0) {
            avcodec_parameters_copy(bsf->par_in, in->codecpar);
            bsf->time_base_in = outTb;
            if (av_bsf_init(bsf) < 0) av_bsf_free(&bsf);
        }
    }
    if (!bsf)
        av_log(nullptr, AV_LOG_ERROR, "Failed to open bitstream filter %s for stream %d with codec %s\n",
               "h264_mp4toannexb", video_index, avcodec_get_name(in->codecpar->codec_id));

    const int64_t startTime = ic->start_time != AV_NOPTS_VALUE && ic->start_time > 0 ? ic->start_time : 0;
    const double startSeconds = startTime / 1e6;
    if (k > 0 && !lastPacket) {
        if (unknown_entries)
            av_seek_frame(ic, -1, startTime + static_cast<int64_t>(k) * 10000000, AVSEEK_FLAG_ANY);
        else
            av_seek_frame(ic, video_index, segment_seek_ts[k], 0);
    }
    const int mode = throttleMode();
    const double limit = mode == 2 ? 10 : (mode == 1 && !decoderNet ? 55 : 45);
    const bool lastSegment = k == segmentCount() - 1;
    const int64_t startTicks = av_rescale_q(startTime, AVRational{1, AV_TIME_BASE}, in->time_base);
    AVPacket* pkt = av_packet_alloc();
    AVPacket* filtered = av_packet_alloc();
    // The player maps a segment's first decoding time to where the playlist starts the segment, and dates the
    // segment's pictures from there. A stream whose pictures are reordered decodes its key picture before it shows it
    // (two pictures' time with x264's defaults): its pictures were dated that much late, and the player's time ran
    // ahead of the file's sound. The segment's first decoding times are raised to the playlist's start instead (kept
    // rising and never past a picture's own time), so that the player's time is the file's. Only where no picture
    // of the segment's first ones shows before its key picture (an open group of pictures leads with such ones, and
    // their decoding times cannot be raised): the first few packets are held until that is known.
    double playlistStart = 0;
    for (int i = 0; i < k && i < static_cast<int>(segment_duration.size()); ++i)
        playlistStart += segment_duration[static_cast<size_t>(i)];
    const int64_t firstDts = std::llround(playlistStart / av_q2d(outTb));
    const size_t leadPackets = static_cast<size_t>(std::max(0, in->codecpar->video_delay)) + 2;
    std::vector<AVPacket*> lead; // the segment's first packets, until the rule is known
    bool leadKnown = avi != nullptr; // an AVI is re-timed by its own rule
    bool raiseDts = false;
    int64_t lastDts = std::numeric_limits<int64_t>::min();
    auto sendVideo = [&](AVPacket* p) {
        if (raiseDts && p->pts != AV_NOPTS_VALUE) {
            // A packet read right after a seek of the file may carry no decoding time: it gets one here, as the
            // muxer would otherwise make one up from the reordering.
            int64_t dts = p->dts != AV_NOPTS_VALUE ? std::max(p->dts, firstDts) : firstDts;
            if (lastDts != std::numeric_limits<int64_t>::min() && dts <= lastDts) dts = lastDts + 1;
            if (dts <= p->pts) p->dts = dts;
            if (p->dts != AV_NOPTS_VALUE) lastDts = p->dts;
        }
        if (bsf && av_bsf_send_packet(bsf, p) == 0) {
            while (av_bsf_receive_packet(bsf, filtered) == 0) {
                filtered->stream_index = 0;
                writeVideo(filtered);
                av_packet_unref(filtered);
            }
        } else {
            writeVideo(p);
        }
        av_packet_unref(p);
    };
    auto sendLead = [&] {
        const AVPacket* key = lead.empty() ? nullptr : lead.front();
        raiseDts = key && (key->flags & AV_PKT_FLAG_KEY) && key->pts != AV_NOPTS_VALUE && firstDts <= key->pts &&
                   std::all_of(lead.begin(), lead.end(), [key](const AVPacket* p) {
                       return p->pts != AV_NOPTS_VALUE && p->pts >= key->pts;
                   });
        leadKnown = true;
        for (AVPacket*& p : lead) {
            sendVideo(p);
            av_packet_free(&p);
        }
        lead.clear();
    };
    auto dropLead = [&] {
        for (AVPacket*& p : lead)
            av_packet_free(&p);
        lead.clear();
    };

    bool broken = false;
    while (run.load() == 1) {
        if (lastPacket) {
            av_packet_move_ref(pkt, lastPacket);
            av_packet_free(&lastPacket);
        } else if (const int rc = av_read_frame(ic, pkt); rc < 0) {
            // The end of the file ends the last segment; a source that broke off is no end.
            broken = decoderNet ? ks_input_failed(decoderNet, rc) != 0 : rc != AVERROR_EOF && rc != AVERROR_EXIT;
            break;
        }
        if (pkt->stream_index == video_index) {
            const int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : (pkt->dts != AV_NOPTS_VALUE ? pkt->dts : 0);
            const double H = t * input_time_scale;
            if (!lastSegment && pkt->pts != AV_NOPTS_VALUE &&
                segment_timestamp[k + 1] * input_time_scale <= (H - startSeconds) * 0.5 &&
                (unknown_entries || (pkt->flags & AV_PKT_FLAG_KEY))) {
                lastPacket = av_packet_alloc();
                av_packet_move_ref(lastPacket, pkt);
                break;
            }
        } else {
            if (feed && decoderNet) {
                if (pkt->stream_index == decoderNet->selectedStream[KS_AUDIO].load()) {
                    ks_add_packet(decoderNet, pkt); // dropped when the queue is full
                    av_packet_unref(pkt);
                    continue;
                }
                if (pkt->stream_index == decoderNet->selectedStream[KS_SUBTITLE].load()) {
                    ks_decode_subtitle(decoderNet, pkt);
                    av_packet_unref(pkt);
                    continue;
                }
            }
            av_packet_unref(pkt);
            continue;
        }
        // Hold back while far ahead of the player.
        if (mode != 0 && current_playing_time.load() >= 0 && !reset_required.load()) {
            const double segStart = 2 * s * input_time_scale;
            while (segStart - current_playing_time.load() > limit && run.load() == 1 && !reset_required.load() &&
                   (!GetGlobalValue()->isPlaying.load() || segStart - current_playing_time.load() > 30))
                sleepMs(30);
        }
        // Shift by the start time, convert to the output base, then halve.
        if (pkt->pts != AV_NOPTS_VALUE) pkt->pts = av_rescale_q(pkt->pts - startTicks, in->time_base, outTb) / 2;
        if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = av_rescale_q(pkt->dts - startTicks, in->time_base, outTb) / 2;
        int64_t dur = av_rescale_q(pkt->duration, in->time_base, outTb) / 2;
        pkt->duration = dur > 0 ? dur : 1;
        pkt->stream_index = 0;
        if (leadKnown) {
            sendVideo(pkt);
        } else {
            lead.push_back(av_packet_clone(pkt));
            av_packet_unref(pkt);
            if (lead.size() >= leadPackets) sendLead();
        }
    }
    if (broken || run.load() != 1)
        dropLead();
    else
        sendLead();
    av_packet_free(&pkt);
    av_packet_free(&filtered);
    if (broken) {
        // The player is told by a cut connection, the core by the end of its sound: reading failed.
        avi.reset();
        av_freep(&oc->pb->buffer);
        avio_context_free(&oc->pb);
        avformat_free_context(oc);
        av_bsf_free(&bsf);
        input_seg = -1;
        if (decoderNet) {
            decoderNet->readError.store(1);
            decoderNet->endOfFile.store(1);
            ks_wake(decoderNet);
        }
        return false;
    }
    avi.reset(); // the end of the segment sends what waits
    av_write_trailer(oc);
    avio_flush(oc->pb);
    av_freep(&oc->pb->buffer);
    avio_context_free(&oc->pb);
    avformat_free_context(oc);
    av_bsf_free(&bsf);
    input_seg = lastPacket ? k + 1 : -1;
    // A segment cut short by a stop is not kept.
    if (run.load() == 1 && !out.overflowed)
        cacheSegment(k, std::move(out.kept));
    else
        forgetSegment(k);
    last_seg = k;
    if (feed && decoderNet && k > fed_seg.load()) fed_seg = k;
    reset_required = 0;
    return !out.failed; // a client dropped on the way must not take what it got for the whole segment
}

// ---- WebVTT segments ----

void generateSubtitleSegment(int fd, const std::string& path, int k) {
    const double w = segment_timestamp[k] * input_time_scale;
    const double length = segment_duration[k];
    bool external;
    {
        std::lock_guard<std::mutex> guard(parserLock);
        external = subtitleParser != nullptr;
    }
    const bool embedded = decoderNet && decoderNet->selectedStream[KS_SUBTITLE].load() >= 0;
    if (!external && k > last_seg.load() && embedded && run.load() == 1) {
        int steps = 0;
        while (last_seg.load() < k && k - last_seg.load() <= 3 && run.load() == 1) {
            if (++steps > 50) return; // its video segment did not come: closed without an answer
            sleepMs(100);
        }
    }
    std::string cues;
    {
        std::lock_guard<std::mutex> guard(parserLock);
        if (subtitleParser)
            cues = subtitleParser->getSubtitleToPip(static_cast<float>(w), static_cast<float>(length));
        else if (embedded)
            cues = GetSubtitleToPip(static_cast<float>(w), static_cast<float>(length));
    }
    cues += GetDummySubtitleInPip(static_cast<float>(w + length));
    sendText(fd, path, "WEBVTT\n\n" + cues);
}

// ---- connections ----

// Answers one request line; false when the answer broke off and the connection must be reset rather than closed.
bool serve(int fd, std::string line) {
    if (static_cast<int>(line.size()) > kRequestLineMax) {
        sendError(fd, 400, "Bad Request");
        return true;
    }
    if (std::getenv("KESTREL_HLS_DEBUG")) std::fprintf(stderr, "hls: %s (last %d)\n", line.c_str(), last_seg.load());
    // The path as given, for the answer's type.
    std::string path;
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (a != std::string::npos) path = line.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    // Only a path under this stream's own name names anything; the rest of it is read as the stream's path.
    if (a != std::string::npos && b != std::string::npos) {
        if (path.size() <= sessionPath.size() || path.compare(0, sessionPath.size(), sessionPath) != 0 ||
            path[sessionPath.size()] != '/') {
            sendError(fd, 404, "Not Found");
            return true;
        }
        line.erase(a + 1, sessionPath.size());
    }
    const hls_request r = hls_parse_request(line.data(), line.size(), prefix, segmentCount());
    switch (r.kind) {
    case HLS_REQ_NONE:
        return true;
    case HLS_REQ_BAD:
        sendError(fd, 400, "Bad Request");
        return true;
    case HLS_REQ_NOT_FOUND:
        sendError(fd, 404, "Not Found");
        return true;
    case HLS_REQ_MASTER:
        sendText(fd, path, hls_master_playlist());
        return true;
    case HLS_REQ_MEDIA:
        sendText(fd, path, m3u8);
        return true;
    case HLS_REQ_SUBTITLES:
        sendText(fd, path, hls_subtitle_playlist());
        return true;
    case HLS_REQ_TS: {
        std::unique_lock<std::timed_mutex> guard(segmentLock, std::defer_lock);
        while (!guard.try_lock_for(std::chrono::milliseconds(100)))
            if (run.load() != 1) return true;
        if (run.load() != 1) return true;
        send_headers(fd, 200, "OK", get_mime_type(path), -1);
        return generateTsSegment(fd, r.segment);
    }
    case HLS_REQ_VTT:
        generateSubtitleSegment(fd, path, r.segment);
        return true;
    }
    return true;
}

int create_socket(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kLoopbackHost, &a.sin_addr);
    // A listen queue deep enough that a burst of clients waits its turn instead of timing out.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || listen(fd, 128) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens the loopback listener of one port; false when it is taken.
bool openListener(int which, int port) {
    const int fd = create_socket(port);
    if (fd < 0) {
        std::fprintf(stderr, "HLS server: port %d is not available (%s); playing in software mode\n", port,
                     std::strerror(errno));
        return false;
    }
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    listenFd[which] = fd;
    g_boundPort[which] = ntohs(a.sin_port);
    return true;
}

void closeListeners() {
    for (int& fd : listenFd) {
        if (fd < 0) continue;
        shutdown(fd, SHUT_RDWR);
        close(fd);
        fd = -1;
    }
    g_boundPort[0] = g_boundPort[1] = -1;
}

// A connection whose request line is still coming.
struct Waiting {
    int fd;
    std::chrono::steady_clock::time_point since;
    std::string line;
};

// A connection being answered, on a thread of its own.
struct Answering {
    int fd;
    int doneFd; // its listener's: told when the answer is over
    std::thread thread;
    std::atomic<bool> done{false};
};

void answer(Answering* c, std::string line) {
    pthread_setname_np(pthread_self(), "ks-hls-answer");
    pace = {};
    if (serve(c->fd, std::move(line))) {
        shutdown(c->fd, SHUT_RDWR);
    } else {
        // A reset, not an end: the client must not take the bytes it got for the whole segment.
        const linger reset{1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    c->done = true;
    // The listener closes the connection (which sends the reset) and joins the thread.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(c->doneFd, &one, sizeof one);
}

void serverThread(int which) {
    using namespace std::chrono;
    pthread_setname_np(pthread_self(), which == 0 ? "ks-hls-segments" : "ks-hls-subtitle");
    std::deque<Waiting> waiting; // oldest first
    std::list<Answering> answering;
    const int doneFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto reap = [&answering] {
        for (auto it = answering.begin(); it != answering.end();) {
            if (!it->done.load()) {
                ++it;
                continue;
            }
            it->thread.join();
            close(it->fd);
            it = answering.erase(it);
        }
    };
    auto startAnswer = [&answering, doneFd](int fd, std::string line) {
        Answering& c = answering.emplace_back();
        c.fd = fd;
        c.doneFd = doneFd;
        c.thread = std::thread(answer, &c, std::move(line));
    };
    // Set when accept() ran out of descriptors or memory: the listener stays readable, so it is left out of the poll
    // for a moment instead of being asked again at once.
    steady_clock::time_point acceptAgainAt{};
    while (run.load() == 1) {
        reap();
        // Request lines that did not come in time.
        const auto now = steady_clock::now();
        while (!waiting.empty() && now - waiting.front().since >= milliseconds(kRequestLineMs)) {
            close(waiting.front().fd);
            waiting.pop_front();
        }
        std::vector<pollfd> fds;
        const bool acceptPaused = now < acceptAgainAt;
        fds.push_back({acceptPaused ? -1 : listenFd[which], POLLIN, 0});
        fds.push_back({wakeFd, POLLIN, 0});
        fds.push_back({doneFd, POLLIN, 0});
        constexpr size_t kFirstWaiting = 3;
        for (const Waiting& w : waiting)
            fds.push_back({w.fd, POLLIN, 0});
        // Without a request line to wait for, it sleeps until a client, the end of an answer or the stop comes: a
        // paused player's process is not woken by the server.
        int timeout = -1;
        if (!waiting.empty())
            timeout = std::max(
                static_cast<int>(
                    duration_cast<milliseconds>(waiting.front().since + milliseconds(kRequestLineMs) - now).count()) +
                    1,
                1);
        if (acceptPaused) {
            const int untilAccept = static_cast<int>(duration_cast<milliseconds>(acceptAgainAt - now).count()) + 1;
            timeout = timeout < 0 ? untilAccept : std::min(timeout, untilAccept);
        }
        if (poll(fds.data(), fds.size(), timeout) <= 0) continue;
        if (run.load() != 1) break;
        if (fds[2].revents) {
            uint64_t ended;
            [[maybe_unused]] ssize_t n = read(doneFd, &ended, sizeof ended);
            reap();
        }
        // Request lines, before new connections take their places.
        for (size_t i = kFirstWaiting; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            auto it = std::find_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.fd == fds[i].fd; });
            char buf[1024];
            const ssize_t n = recv(it->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n > 0) it->line.append(buf, static_cast<size_t>(n));
            const size_t nl = it->line.find('\n');
            const bool tooLong = nl == std::string::npos && static_cast<int>(it->line.size()) > kRequestLineMax;
            if (nl != std::string::npos || tooLong || (n <= 0 && !it->line.empty())) {
                if (nl != std::string::npos) it->line.resize(nl);
                startAnswer(it->fd, std::move(it->line));
                waiting.erase(it);
            } else if (n <= 0) {
                close(it->fd);
                waiting.erase(it);
            }
        }
        if (fds[0].revents & POLLIN) {
            const int client = accept4(listenFd[which], nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                if (static_cast<int>(waiting.size() + answering.size()) >= kMaxConnections) {
                    if (!waiting.empty()) {
                        close(waiting.front().fd);
                        waiting.pop_front();
                    }
                }
                if (static_cast<int>(waiting.size() + answering.size()) < kMaxConnections)
                    waiting.push_back({client, steady_clock::now(), {}});
                else
                    close(client); // every place is taken by an answer in progress
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                acceptAgainAt = steady_clock::now() + milliseconds(kAcceptRetryMs);
            }
        }
    }
    for (const Waiting& w : waiting)
        close(w.fd);
    for (Answering& c : answering)
        shutdown(c.fd, SHUT_RDWR);
    for (Answering& c : answering) {
        c.thread.join();
        close(c.fd);
    }
    if (doneFd >= 0) close(doneFd);
}

} // namespace

// ---- public ----

void hls_set_port(int segmentPort) {
    g_portSetting = segmentPort;
}

int hls_segment_port() {
    return g_boundPort[0].load();
}

size_t hls_set_segment_cache_size(size_t bytes) {
    return g_segmentCacheBytes.exchange(bytes);
}

int hls_subtitle_port() {
    return g_boundPort[1].load();
}

std::string hls_url(const char* name) {
    int port = g_boundPort[0].load();
    if (port < 0) port = kHlsSegmentPort;
    return std::string("http://") + kLoopbackHost + ":" + std::to_string(port) + sessionPath + "/" + name;
}

std::string hls_session_path() {
    return sessionPath;
}

int hls_segment_count() {
    return segmentCount();
}

double hls_segment_duration(int k) {
    return k >= 0 && k < segmentCount() ? segment_duration[k] : 0;
}

int hls_max_duration() {
    return max_duration;
}

std::string hls_master_playlist() {
    // The subtitle rendition comes before the variant that names it, and the attribute list is comma-separated;
    // CODECS names the stream actually served (the sound stays with the engine).
    std::string out = "#EXTM3U\n";
    out += "#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",NAME=\"en(Forced)\",DEFAULT=NO,AUTOSELECT=NO,FORCED=NO,"
           "LANGUAGE=\"en\",URI=\"subtitle.m3u8\"\n";
    out += "#EXT-X-STREAM-INF:PROGRAM-ID=1,BANDWIDTH=232370,CODECS=\"" + codecsText + "\",SUBTITLES=\"subs\"\n";
    out += "b.m3u8\n";
    return out;
}

std::string hls_media_playlist() {
    return m3u8;
}

std::string hls_subtitle_playlist() {
    std::string out;
    out.reserve(segment_duration.size() * 64 + 1024);
    out += playlistHeader();
    out += "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n";
    char line[256];
    for (int k = 0; k < segmentCount(); ++k) {
        std::snprintf(line, sizeof line, "#EXTINF:%lf,\nhttp://%s:%d%s/%d.webvtt\n", segment_duration[k], kLoopbackHost,
                      g_boundPort[1].load(), sessionPath.c_str(), k);
        out += line;
    }
    out += "\n#EXT-X-ENDLIST\n";
    return out;
}

int initsocket(const char* name, void* handle, ks_decoder_ctx* ctx) {
    releasesocket();
    decoderNet = ctx;
    pause_gen = 0;
    reset_required = 0;
    current_playing_time = -1;
    last_seg = -1; // each stream starts afresh
    fed_seg = -1;
    // The open, and every mode change before it gets here, leave the input at the start of the file.
    input_seg = 0;
    inputAtStart = true;
    clearSegmentCache();
    unsigned char secret[16];
    if (getrandom(secret, sizeof secret, 0) != static_cast<ssize_t>(sizeof secret)) {
        std::fprintf(stderr, "HLS server: no random name for the stream (%s); playing in software mode\n",
                     std::strerror(errno));
        return 0;
    }
    sessionPath = "/";
    for (unsigned char c : secret) {
        static const char hex[] = "0123456789abcdef";
        sessionPath += hex[c >> 4];
        sessionPath += hex[c & 15];
    }
    if (!init_creator(name ? name : "")) {
        release_creator();
        return 0;
    }
    int port = g_portSetting.load();
    if (port == -2) {
        port = kHlsSegmentPort;
        if (const char* env = std::getenv("KESTREL_HLS_PORT")) port = std::atoi(env);
    }
    if (!openListener(0, port) || !openListener(1, port == 0 ? 0 : port + 1)) {
        closeListeners();
        release_creator();
        return 0;
    }
    generate_m3u8();
    wakeFd = eventfd(0, EFD_CLOEXEC);
    run = 1;
    serverThreads[0] = std::thread(serverThread, 0);
    serverThreads[1] = std::thread(serverThread, 1);
    return 1;
}

void releasesocket() {
    pause_gen = 0;
    if (!serverThreads[0].joinable() && !serverThreads[1].joinable()) {
        run = -1;
        return;
    }
    if (run.load() > 0) run = 0;
    reset_required = 1;
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wakeFd, &one, sizeof one);
    }
    for (auto& t : serverThreads)
        if (t.joinable()) t.join();
    closeListeners();
    if (wakeFd >= 0) close(wakeFd);
    wakeFd = -1;
    sessionPath.clear();
    release_creator();
    clearSegmentCache();
    m3u8.clear();
    {
        std::lock_guard<std::mutex> guard(parserLock);
        subtitleParser = nullptr;
    }
    run = -1;
}

void SetSubtitleParser(KSSubtitleParser* parser) {
    std::lock_guard<std::mutex> guard(parserLock);
    subtitleParser = parser;
}

void set_current_playback_time(float seconds) {
    current_playing_time = seconds;
}

int get_segment(float seconds) {
    const int n = segmentCount();
    if (n <= 2) return 0;
    for (int i = 1; i <= n - 2; ++i)
        if (segment_timestamp[i] * input_time_scale * 2 > seconds) return i - 1;
    return 0;
}

double hls_segment_start(double seconds) {
    const int n = segmentCount();
    if (n == 0 || !(seconds > 0) || !(input_time_scale > 0)) return seconds;
    // The key picture's own time: the table's start times are halved in whole ticks of the file, and the stream's
    // segment begins up to half a tick later.
    double start = 0;
    for (int k = 0; k < n && k < static_cast<int>(segment_seek_ts.size()); ++k) {
        const double at = static_cast<double>(segment_seek_ts[k]) * input_time_scale;
        if (at > seconds) break;
        start = at;
    }
    // The stream runs at half the file's time.
    return 2 * std::ceil(start * 500 - 1e-6) / 1000;
}

float set_seek(int* reset, float current, float target) {
    current_playing_time = -1;
    if (reset) *reset = 0;
    if (!decoderNet) {
        reset_required = 1;
        return 0;
    }
    const int c = get_segment(current);
    const int t = get_segment(target);
    if (t < c || t >= last_seg.load()) {
        reset_required = 1;
        ResetSubtitleSteram(nullptr);
        if (reset) *reset = 1;
    }
    return static_cast<float>(segment_timestamp.empty() ? 0 : segment_timestamp[t] * input_time_scale * 2);
}

void PauseSegThread() {
    pause_gen = 1;
}

void ResumeSegThread() {
    pause_gen = 0;
}

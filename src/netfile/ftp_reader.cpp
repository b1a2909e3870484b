/*
 * Streams an FTP file through a ring buffer: a worker thread per reader steps a curl transfer that
 * fills the ring, while the decoder's thread reads and seeks. Ring counts grow from zero and are
 * wrapped just for memory access; the file offset of a count is the reader's base plus that count.
 * The reader's mutex guards the transfer, its position lock guards the base and counts during
 * resets, and where both are held the mutex comes first. Clearing the valid flag stops the worker
 * and any waiting read, which a release relies on. Whole-file downloads stop the worker and run a
 * transfer of their own.
 */
#include "netfile/ftp_reader.h"

#include "netfile/ksn.h"
#include "netfile/ksn_backends.h"
#include "platform/foundation/Iconv.h"
#include "shell/NetworkUtil.h"
#include "shell/SettingValue.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Failed transfers in a row with no new byte in the ring: three are retried, the fourth makes the
// reader invalid.
constexpr int kMaxFailures = 3;

void sleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// On cellular, missing settings count as not allowed; without the global state nothing is barred.
bool cellularBarred() {
    const GlobalValue* g = GetGlobalValue();
    const SettingValue* s = GetSettingValue();
    return g && g->onCellular.load() && !(s && s->useCellular);
}

} // namespace

// One curl transfer in a multi handle of its own, so it can be stepped and waited on in short
// slices. The reader it points to is not owned, and result means something only once done is set.
struct FTPObject {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    ftp_reader* handle = nullptr;
    std::string spill; // bytes a pump delivered beyond the ring's room
    bool done = false;
    CURLcode result = CURLE_OK;
};

namespace {

// Bytes that may be written without touching the unread ones or those kept behind the read point
// for short seeks back. With a ring of 100 and 20 kept, read 50 and write 90 put the floor at 30
// and leave room for 40.
int64_t roomAhead(ftp_reader* r) {
    const int64_t rd = r->ring.read.load();
    const int64_t floor = std::max<int64_t>(0, rd - kFtpKeepBehind);
    return r->ring.size - (r->ring.write.load() - floor);
}

// The caller makes sure n fits the room. In a ring of 100 with write at 190, 30 bytes go 10 to the
// end and 20 to the start, and write becomes 220.
void ringWrite(ftp_reader* r, const uint8_t* src, int64_t n) {
    const int64_t w = r->ring.write.load();
    const int64_t at = w % r->ring.size;
    const int64_t first = std::min(n, r->ring.size - at);
    std::memcpy(r->ring.data + at, src, static_cast<size_t>(first));
    if (n > first) std::memcpy(r->ring.data, src + first, static_cast<size_t>(n - first));
    // Stored after the copy, so a reader that sees the new count finds the bytes in place.
    r->ring.write.store(w + n);
}

size_t writeCallback(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* o = static_cast<FTPObject*>(user);
    ftp_reader* r = o->handle;
    const int64_t n = static_cast<int64_t>(size * nmemb);
    // Taking nothing makes curl end the transfer with a write error.
    if (!r->valid.load()) return 0;
    // What does not fit waits in the spill buffer; the worker moves it in as the decoder reads.
    // A seek back inside the kept bytes lowers the floor, so the room can be below zero for a while.
    const int64_t fits = o->spill.empty() ? std::max<int64_t>(0, std::min(n, roomAhead(r))) : 0;
    if (fits > 0) ringWrite(r, reinterpret_cast<const uint8_t*>(ptr), fits);
    // Once the spill holds bytes, later ones queue behind it, which keeps file order. The full
    // count is returned because a smaller one would abort the transfer.
    if (n > fits) o->spill.append(ptr + fits, static_cast<size_t>(n - fits));
    return static_cast<size_t>(n);
}

FTPObject* makeTransfer(ftp_reader* r, int64_t offset, size_t (*write)(char*, size_t, size_t, void*), void* data) {
    auto* o = new FTPObject;
    o->handle = r;
    o->easy = curl_easy_init();
    CURL* e = o->easy;
    curl_easy_setopt(e, CURLOPT_URL, r->url);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L); // no persistent connection
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 65536L);
    if (r->passive == 1) curl_easy_setopt(e, CURLOPT_FTPPORT, "-");
    curl_easy_setopt(e, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    ksn_curl_secure(e);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write);
    // Without data of its own the callback is given the transfer object.
    curl_easy_setopt(e, CURLOPT_WRITEDATA, data ? data : o);
    o->multi = curl_multi_init();
    curl_multi_add_handle(o->multi, e);
    return o;
}

// Clears the caller's pointer, so closing twice does nothing. Spilled bytes are lost with the
// object and must be fetched again.
void freeTransfer(FTPObject*& o) {
    if (!o) return;
    curl_multi_remove_handle(o->multi, o->easy);
    curl_multi_cleanup(o->multi);
    curl_easy_cleanup(o->easy);
    delete o;
    o = nullptr;
}

// Under the mutex.
void _close_ftp_stream(ftp_reader* r) {
    freeTransfer(r->object);
}

// Under the mutex: the ring starts empty at `base`, or where the decoder reads when `base` is negative.
void resetRing(ftp_reader* r, int64_t base) {
    std::lock_guard<std::mutex> p(r->position);
    // The old read count is needed here, before it is zeroed: base 1000 with 250 read gives a new
    // base of 1250. Unread bytes ahead are dropped.
    r->base.store(base >= 0 ? base : r->base.load() + r->ring.read.load());
    r->ring.read.store(0);
    r->ring.write.store(0);
    r->endAt.store(-1);
}

// Under the mutex, the ring reset.
void _open_ftp_stream(ftp_reader* r) {
    if (r->length > 0 && r->base.load() >= r->length) {
        r->endAt.store(r->base.load()); // at the end: nothing to fetch
        return;
    }
    if (cellularBarred()) {
        // A refused open is an error, not a wait for ever.
        r->valid.store(0);
        return;
    }
    r->object = makeTransfer(r, r->base.load(), writeCallback, nullptr);
}

// One step that does not wait for the network; the write callback runs inside it, on the calling
// thread.
void pump(FTPObject* o) {
    int running = 0;
    curl_multi_perform(o->multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(o->multi, &left))
        if (m->msg == CURLMSG_DONE) {
            o->done = true;
            o->result = m->data.result;
        }
}

// Under the mutex: the next transfer starts where reading stands.
void reopenAtRead(ftp_reader* r) {
    // The order matters: the reset turns the read point into the base, and the open starts its
    // transfer from that base.
    _close_ftp_stream(r);
    resetRing(r, -1);
    _open_ftp_stream(r);
}

// Each pass holds the mutex and either moves spilled bytes or steps the transfer, then judges the
// outcome. New bytes clear both counters; otherwise the pass waits, ends the stream or starts a
// new transfer.
void working_thread(ftp_reader* r) {
    int idle = 0;
    while (r->valid.load()) {
        std::unique_lock<std::mutex> lock(r->mutex);
        FTPObject* o = r->object;
        if (!o) {
            const bool complete = r->endAt.load() >= 0 ||
                                  (r->length > 0 && r->base.load() + r->ring.write.load() >= r->length);
            // With no transfer and the file incomplete, about 3.1 s of 100 ms sleeps pass before
            // the worker opens one itself.
            if (idle >= 31 && r->length && !complete) {
                reopenAtRead(r);
                idle = 0;
            } else {
                ++idle;
            }
            // Released before sleeping so that a seek or a release can take the mutex.
            lock.unlock();
            sleepMs(100);
            continue;
        }
        const int64_t before = r->ring.write.load();
        // curl is not stepped while bytes are spilled, so the spill holds no more than one step
        // delivered.
        if (!o->spill.empty()) {
            const int64_t n = std::min<int64_t>(static_cast<int64_t>(o->spill.size()), roomAhead(r));
            if (n > 0) {
                ringWrite(r, reinterpret_cast<const uint8_t*>(o->spill.data()), n);
                o->spill.erase(0, static_cast<size_t>(n));
            }
        } else if (!o->done) {
            pump(o);
        }
        if (r->ring.write.load() != before) {
            idle = 0;
            r->failures = 0;
            continue;
        }
        const bool room = roomAhead(r) > 0 && o->spill.empty();
        if (!o->spill.empty()) {
            // The decoder has not read far enough yet.
            lock.unlock();
            sleepMs(30);
            continue;
        }
        // Reached with the spill empty, so the count below covers each byte received.
        if (o->done) {
            const int64_t got = r->base.load() + r->ring.write.load();
            if (o->result == CURLE_OK) {
                // A clean end is the end of the file, even when the listed size said more.
                r->endAt.store(got);
                _close_ftp_stream(r);
            } else if (r->length > 0 && got >= r->length) {
                // An error after the last listed byte still counts as the end of the file.
                r->endAt.store(got);
                _close_ftp_stream(r);
            } else if (++r->failures > kMaxFailures) {
                _close_ftp_stream(r);
                r->valid.store(0); // the server keeps refusing: reads fail instead of waiting
            } else {
                reopenAtRead(r);
                idle = 0;
                lock.unlock();
                sleepMs(10);
                continue;
            }
            lock.unlock();
            continue;
        }
        // Only rounds with room in the ring are counted, so a slow decoder does not look like a
        // stalled server. At up to 30 ms a round this is about 4.5 s of silence.
        if (idle > 150) {
            reopenAtRead(r);
            idle = 0;
            lock.unlock();
            sleepMs(10);
            continue;
        }
        // The mutex is held during this wait, so a seek that needs a new transfer can be delayed
        // by up to 30 ms.
        curl_multi_poll(o->multi, nullptr, 0, 30, nullptr);
        lock.unlock();
        if (room) ++idle;
    }
    // Set last: download_and_release_ftp waits for it before it starts its own transfer.
    r->ended.store(1);
}

std::string buildUrl(const char* host, int32_t port, const char* user, const char* password, const char* path,
                     int32_t encoding, bool* ok) {
    *ok = true;
    char u[1024] = {}, p[1024] = {};
    std::snprintf(u, sizeof u, "%s", user ? user : "");
    std::snprintf(p, sizeof p, "%s", password ? password : "");
    // snprintf cuts long text silently, so the original lengths are checked too; a cut name or
    // password must not be sent.
    if ((user && std::strlen(user) >= sizeof u) || (password && std::strlen(password) >= sizeof p) ||
        !url_encoding(u) || !url_encoding(p))
        *ok = false;
    std::string url = "ftp://";
    if (*u) {
        url += u;
        if (*p) url += std::string(":") + p;
        url += "@";
    }
    url += host ? host : "";
    if (port != 21) url += ":" + std::to_string(port);
    std::string raw = path ? path : "";
    const char* charset = TranslateEncodingValue(encoding);
    // The path is converted before it is escaped, so that the escapes carry the bytes of the
    // server's charset. If the conversion fails, the text stays as given.
    if (encoding && charset && std::strcmp(charset, "UTF-8") != 0) {
        std::string converted;
        if (platform::convertText(charset, "UTF-8", raw, converted)) raw = converted;
    }
    url += ksn_percent_encode(raw, true); // every ";" is escaped as well
    return url;
}

} // namespace

// Splits by position and decodes nothing: user@host:2121/a gives host user@host, port 2121 and
// path /a, while user:pw@host/a has no port and keeps user:pw@host as the host.
void extract_url_scheme(const char* url, char* host, int hostLimit, char* path, int pathLimit, int* port) {
    if (port) *port = 21;
    std::string s = url ? url : "";
    const size_t dbl = s.find("//");
    if (dbl != std::string::npos)
        s = s.substr(dbl + 2);
    else if (s.rfind("ftp:/", 0) == 0)
        s = s.substr(5);
    // Text too long for the buffer is cut to leave space for the terminator.
    auto copy = [](char* out, int limit, const std::string& text) {
        if (!out || limit <= 0) return;
        const size_t n = std::min(text.size(), static_cast<size_t>(limit - 1));
        std::memcpy(out, text.data(), n);
        out[n] = 0;
    };
    // A ":" with no "@" after it, or another ":" after the "@", separates the port (a user part stays in the host).
    size_t useColon = std::string::npos;
    if (s.find(':') != std::string::npos) {
        const size_t first = s.find(':');
        const size_t atAfter = s.find('@', first);
        if (atAfter == std::string::npos) useColon = s.find(':');
        else if (s.find(':', atAfter) != std::string::npos) useColon = s.find(':', atAfter);
        else useColon = std::string::npos;
    }
    if (useColon != std::string::npos) {
        copy(host, hostLimit, s.substr(0, useColon));
        if (port) *port = std::atoi(s.c_str() + useColon + 1);
        const size_t slash = s.find('/', useColon);
        // With a port but no slash the path buffer is not written, so callers clear it beforehand.
        if (slash != std::string::npos) copy(path, pathLimit, s.substr(slash));
        return;
    }
    const size_t slash = s.find('/');
    if (slash != std::string::npos) {
        copy(host, hostLimit, s.substr(0, slash));
        copy(path, pathLimit, s.substr(slash));
        return;
    }
    copy(host, hostLimit, s);
    copy(path, pathLimit, "");
}

// Works in place on a buffer of at least 1024 bytes. Escaping can triple the length: 400 spaces
// need 1200 bytes, so the text is emptied and false returned.
bool url_encoding(char* text) {
    // A space is %20: in a URL's user information "+" is a plain plus.
    const std::string enc = ksn_percent_encode(text, false);
    if (enc.size() >= 1024) {
        text[0] = 0;
        return false;
    }
    std::memcpy(text, enc.c_str(), enc.size() + 1);
    return true;
}

// Returns a reader even when the URL could not be built; it is then invalid but still has to be
// released. No transfer is opened yet.
ftp_reader* init_ftp(const char* host, int32_t port, const char* user, const char* password, const char* path,
                     int64_t length, int32_t passive, int32_t encoding) {
    auto* r = new ftp_reader;
    r->encoding = encoding;
    r->length = length;
    r->passive = passive;
    r->ring.data = new uint8_t[static_cast<size_t>(r->ring.size)];
    bool ok = false;
    const std::string url = buildUrl(host, port, user, password, path, encoding, &ok);
    if (ok && url.size() < sizeof r->url) {
        std::memcpy(r->url, url.c_str(), url.size() + 1);
        // Set before the thread starts, since the worker leaves its loop as soon as it sees the
        // flag at zero.
        r->valid.store(1);
    }
    r->thread = std::thread(working_thread, r);
    return r;
}

void seek_ftp(ftp_reader* r, int64_t position, int force) {
    if (!r) return;
    if (!force) {
        std::lock_guard<std::mutex> p(r->position);
        const int64_t base = r->base.load();
        const int64_t d = position - base;
        // Within the kept and unread bytes only the read count moves. With 20 kept, read 50 and
        // write 90, offsets 31 to 89 from the base are served this way; others need a new
        // transfer.
        if (position >= base && r->ring.read.load() - kFtpKeepBehind < d && d < r->ring.write.load()) {
            r->ring.read.store(d);
            return;
        }
    }
    std::lock_guard<std::mutex> g(r->mutex);
    _close_ftp_stream(r);
    resetRing(r, position);
    r->failures = 0;
    // After a cancel the ring is still moved, but nothing is fetched.
    if (r->valid.load()) _open_ftp_stream(r);
}

void download_begin_ftp(ftp_reader* r, int64_t position) {
    seek_ftp(r, position, 1);
}

int64_t seek_ftp_whence(ftp_reader* r, int64_t offset, int whence) {
    if (!r || !r->ring.data) return 0;
    int64_t pos;
    switch (whence) {
    case SEEK_SET:
        pos = offset;
        break;
    case SEEK_CUR:
        pos = r->base.load() + r->ring.read.load() + offset;
        break;
    case SEEK_END:
        pos = r->length + offset;
        break;
    default:
        return -1;
    }
    // As unsigned, a negative position becomes huge, so one comparison refuses both ends. The
    // length itself is allowed.
    if (static_cast<uint64_t>(pos) > static_cast<uint64_t>(r->length)) return -1;
    seek_ftp(r, pos, 0);
    return pos;
}

int64_t length_ftp(ftp_reader* r) {
    return r->length;
}

int eof_ftp(ftp_reader* r) {
    const int64_t at = r->base.load() + r->ring.read.load();
    const int64_t end = r->endAt.load();
    return at == r->length || (end >= 0 && at >= end);
}

int64_t recv_eof_ftp(ftp_reader* r) {
    return r->length - r->ring.read.load() - r->base.load();
}

int is_valid_ftp(ftp_reader* r) {
    return r && r->valid.load() ? 1 : 0;
}

void will_release_ftp(ftp_reader* r) {
    if (r) r->valid.store(0);
}

void set_access_ftp(ftp_reader* r, int flag) {
    r->access.store(flag);
}

// Gives the free stretch that can be filled without wrapping. In a ring of 100 with 20 kept and
// read at 50, write 90 offers 10 bytes up to the ring's end, and write 110 offers 20 up to the
// kept bytes.
uint8_t* queue_write_ptr(ftp_reader* r, int64_t* count) {
    const int64_t rd = r->ring.read.load(), w = r->ring.write.load();
    if (w - rd > r->ring.size - kFtpKeepBehind) {
        *count = 0;
        return nullptr;
    }
    const int64_t at = w % r->ring.size;
    const int64_t keepStart = rd < kFtpKeepBehind ? 0 : (rd - kFtpKeepBehind) % r->ring.size;
    const int64_t end = keepStart > at ? keepStart : r->ring.size;
    *count = std::max<int64_t>(0, std::min(end - at, roomAhead(r)));
    return r->ring.data + at;
}

int32_t queue_read_avaiable(ftp_reader* r) {
    return static_cast<int32_t>(r->ring.write.load() - r->ring.read.load());
}

// The caller has checked that count bytes are unread. The read count moves after the copy, because
// moving it gives room to the writer.
void queue_read(ftp_reader* r, uint8_t* dst, int64_t count) {
    const int64_t rd = r->ring.read.load();
    const int64_t at = rd % r->ring.size;
    const int64_t first = std::min(count, r->ring.size - at);
    std::memcpy(dst, r->ring.data + at, static_cast<size_t>(first));
    if (count > first) std::memcpy(dst + first, r->ring.data, static_cast<size_t>(count - first));
    r->ring.read.store(rd + count);
}

namespace {

struct WholeFile {
    std::string data;
    size_t limit = 0;
};

size_t wholeCallback(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* w = static_cast<WholeFile*>(user);
    const size_t n = size * nmemb;
    // With a limit of 100 and 90 held, a block of 30 adds 10 and stops the transfer.
    const size_t take = std::min(n, w->limit - std::min(w->limit, w->data.size()));
    w->data.append(ptr, take);
    return take == n ? n : 0; // past the listed size the transfer stops
}

} // namespace

std::vector<uint8_t> download_and_release_ftp_bytes(ftp_reader* r) {
    int64_t count = 0;
    uint8_t* data = download_and_release_ftp(r, &count);
    std::vector<uint8_t> out;
    if (data) out.assign(data, data + count);
    std::free(data);
    return out;
}

uint8_t* download_and_release_ftp(ftp_reader* r, int64_t* count) {
    if (count) *count = 0;
    if (!r || !r->url[0]) return nullptr;
    // The worker must have left its loop before this thread starts a transfer for the same reader.
    will_release_ftp(r);
    while (!r->ended.load())
        sleepMs(100);
    uint8_t* out = nullptr;
    if (!cellularBarred()) {
        WholeFile w;
        // Without a listed size at most 16 MiB are taken.
        w.limit = r->length > 0 ? static_cast<size_t>(r->length) : (16u << 20);
        const auto start = std::chrono::steady_clock::now();
        FTPObject* o = makeTransfer(r, 0, wholeCallback, &w);
        bool restarted = false, ok = false;
        for (;;) {
            pump(o);
            // Checked before the result, since stopping at the limit makes curl report a write
            // error.
            if (w.data.size() >= w.limit) {
                ok = true;
                break;
            }
            if (o->done) {
                ok = o->result == CURLE_OK;
                break;
            }
            const auto waited = std::chrono::steady_clock::now() - start;
            if (!restarted && w.data.empty() && waited >= std::chrono::seconds(2)) {
                // Nothing after 2 s: one new connection.
                restarted = true;
                freeTransfer(o);
                o = makeTransfer(r, 0, wholeCallback, &w);
                continue;
            }
            // The 6 s run from the first start, restart included; whatever arrived by then is
            // dropped.
            if (waited >= std::chrono::seconds(6)) break;
            curl_multi_poll(o->multi, nullptr, 0, 10, nullptr);
        }
        freeTransfer(o);
        if (ok) {
            // The caller frees this with std::free. The four zero bytes at the end are not in the
            // count.
            out = static_cast<uint8_t*>(std::malloc(w.data.size() + 4));
            std::memcpy(out, w.data.data(), w.data.size());
            std::memset(out + w.data.size(), 0, 4);
            r->length = static_cast<int64_t>(w.data.size());
            if (count) *count = r->length;
        }
    }
    release_ftp(r);
    return out;
}

void release_ftp(ftp_reader* r) {
    if (!r) return;
    // Cleared first, because the read and the worker waited for below end on seeing it. The ring
    // is freed only after both have stopped.
    r->valid.store(0);
    while (r->access.load())
        sleepMs(100);
    if (r->thread.joinable()) r->thread.join();
    {
        std::lock_guard<std::mutex> g(r->mutex);
        _close_ftp_stream(r);
    }
    delete[] r->ring.data;
    delete r;
}

ftp_reader* ks_init_net_stream(ftp_reader* r) {
    download_begin_ftp(r, 0);
    return r;
}

void ks_release_net_stream(ftp_reader* r) {
    release_ftp(r);
}

// Waits for the whole count, or for all that is left: with 100 bytes to the end a request for 200
// returns 100. Gives 0 at the end and kFtpExitCode once the reader is invalid. The count must not
// exceed the ring's size less the kept bytes, or it could never be met.
int ks_read_net_stream(ftp_reader* r, uint8_t* dst, int count) {
    if (!r) return -1;
    // Keeps release_ftp from freeing the ring while this read uses it.
    set_access_ftp(r, 1);
    int result = 0;
    if (!eof_ftp(r)) {
        for (;;) {
            if (!r->valid.load()) {
                result = kFtpExitCode;
                break;
            }
            {
                // Stops a reset from moving the base and counts between the checks and the copy.
                std::lock_guard<std::mutex> p(r->position);
                const int64_t avail = queue_read_avaiable(r);
                const int64_t end = r->endAt.load() >= 0 ? r->endAt.load() : r->length;
                const int64_t remaining = end - (r->base.load() + r->ring.read.load());
                if (remaining <= 0) {
                    result = 0;
                    break;
                }
                if (avail >= count) {
                    queue_read(r, dst, count);
                    result = count;
                    break;
                }
                if (avail >= remaining) {
                    queue_read(r, dst, remaining);
                    result = static_cast<int>(remaining);
                    break;
                }
            }
            sleepMs(r->endAt.load() >= 0 ? 1 : 100);
        }
    }
    set_access_ftp(r, 0);
    return result;
}

int64_t ks_seek_net_stream(ftp_reader* r, int64_t offset, int whence) {
    // This value asks for the length and moves nothing.
    if (whence == 0x10000) return r->length;
    return seek_ftp_whence(r, offset, whence);
}

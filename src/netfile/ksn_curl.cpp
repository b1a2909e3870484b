// The curl back-end: streaming files (one easy handle in its own multi handle, pumped by the file's reader thread
// into a 128 KiB ring), folder listings (WebDAV PROPFIND, FTP/FTPS/SFTP directory listings) and one-shot JSON
// requests. TLS peers and SSH host keys are verified.
#include "netfile/ftpparse.h"
#include "netfile/ksn_backends.h"
#include "shell/ExtChecker.h"
#include "shell/SettingValue.h"

#include <QXmlStreamReader>
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

namespace {

constexpr int32_t kRingSize = 128 * 1024;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr size_t kMaxReply = 64u << 20; // listing and JSON replies; a hostile server cannot make more
constexpr int kMaxRestartsWithoutData = 3;
constexpr long kMaxRedirects = 5; // a file moved a few times is still found; a loop ends

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

bool isFtpLike(int type) {
    return type == KSN_SFTP || type == KSN_FTPS || type == KSN_FTP;
}

// libcurl takes the query of an ftp/sftp URL as part of the path; ours only carries options.
std::string transferUrl(const std::string& url) {
    const int type = find_protocol_type(url.c_str());
    if (!isFtpLike(type)) return url;
    const size_t q = url.find('?');
    return q == std::string::npos ? url : url.substr(0, q);
}

int sshKeyCallback(CURL*, const curl_khkey*, const curl_khkey*, enum curl_khmatch match, void*) {
    switch (match) {
    case CURLKHMATCH_OK:
        return CURLKHSTAT_FINE;
    case CURLKHMATCH_MISSING:
        return CURLKHSTAT_FINE_ADD_TO_FILE; // the first key seen for a host is kept
    default:
        std::fprintf(stderr, "sftp: the server's host key differs from the known one; refused\n");
        return CURLKHSTAT_REJECT;
    }
}

} // namespace

// Maps a finished transfer to the layer's error code.
ksn_error ksn_curl_error_of(CURLcode rc, long response) {
    switch (rc) {
    case CURLE_OK:
        return KSN_OK;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
        return KSN_ERR_CONNECT;
    case CURLE_LOGIN_DENIED:
        return KSN_ERR_LOGIN;
    case CURLE_REMOTE_FILE_NOT_FOUND:
    case CURLE_REMOTE_ACCESS_DENIED: // a folder on the way that cannot be entered
        return KSN_ERR_NOT_FOUND;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_USE_SSL_FAILED:
        return KSN_ERR_TLS;
    case CURLE_HTTP_RETURNED_ERROR:
        if (response == 401 || response == 407) return KSN_ERR_LOGIN;
        if (response == 404 || response == 410) return KSN_ERR_NOT_FOUND;
        return KSN_ERR_OPEN;
    default:
        if (response == 530) return KSN_ERR_LOGIN;
        return KSN_ERR_OPEN;
    }
}

namespace {

// Errors after which a new request would fail the same way.
bool permanent(CURLcode rc) {
    switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSH:
    case CURLE_FTP_ACCEPT_TIMEOUT:
    case CURLE_FTP_ACCEPT_FAILED:
    case CURLE_FTP_CANT_GET_HOST:
    case CURLE_FTP_PORT_FAILED:
    case CURLE_FTP_WEIRD_PASV_REPLY:
    case CURLE_FTP_WEIRD_227_FORMAT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_OK:
        return false;
    default:
        return true;
    }
}

} // namespace

void ksn_curl_secure(void* easy) {
    CURL* e = static_cast<CURL*>(easy);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string ca = ksn_ca_file();
    if (!ca.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(e, CURLOPT_SSH_KNOWNHOSTS, ksn_known_hosts_file().c_str());
    curl_easy_setopt(e, CURLOPT_SSH_KEYFUNCTION, sshKeyCallback);
    curl_easy_setopt(e, CURLOPT_SSH_AUTH_TYPES, static_cast<long>(CURLSSH_AUTH_PASSWORD | CURLSSH_AUTH_KEYBOARD));
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https,ftp,ftps,sftp");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

// ---- session handle ----
struct ksn_curl_session {
    std::string host, user, password;
    int32_t port = 0;
    int32_t unused0 = 0, unused4 = 4;
    int32_t type = 0;
    std::atomic<int32_t> error{0};
    CURL* easy = nullptr;
    std::string reply;
    int32_t encoding = 0;
};

ksn_curl_session* ksn_curl_initialize(int32_t type, const char* host, const char* user, const char* password,
                                      int32_t port, int32_t unused0, int32_t unused4) {
    globalInit();
    auto* s = new ksn_curl_session;
    s->host = host ? host : "";
    s->user = user ? user : "";
    s->password = password ? password : "";
    s->port = port;
    s->unused0 = unused0;
    s->unused4 = unused4;
    s->type = type;
    s->easy = curl_easy_init();
    return s;
}

void ksn_curl_set_encoding(ksn_curl_session* s, int32_t encoding) {
    if (s) s->encoding = encoding;
}

void ksn_curl_release(ksn_curl_session* s) {
    if (!s) return;
    if (s->easy) curl_easy_cleanup(s->easy);
    delete s;
}

ksn_error ksn_curl_last_error(ksn_curl_session* s) {
    return s ? s->error.load() : KSN_ERR_CONNECT;
}

// ---- streaming file ----
struct ksn_curl_file {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    ksn_data_queue* ring = nullptr;
    int32_t flags = 0;
    ksn_curl_session* session = nullptr;
    std::atomic<int32_t> cancelled{0};
    int32_t failed_pumps = 0;
    // Transfer state
    std::string url;
    int type = 0;
    std::string cloudUrl; // a "gd"/"db" file: its own URL (the transfer goes to the service's download address)
    int cloudType = 0;
    int64_t offset = 0; // where the current request started
    bool attached = false;
    // Bytes that arrived while neither the destination nor the ring had room and pausing was not safe: kept here
    // and moved into the ring as it drains, so the ring is never overrun and nothing is lost.
    std::string spill;
    size_t spillAt = 0; // bytes of `spill` already moved into the ring (the rest waits from here)
    // During a read's pump with nothing buffered, the body goes straight to the reader's destination; when that is
    // full the transfer pauses (libcurl keeps the bytes and hands them over when it is resumed), so one perform that
    // drains a fast socket does not pile megabytes up in the spill buffer.
    uint8_t* direct = nullptr;
    int64_t directRoom = 0;
    int64_t directGot = 0;
    bool paused = false;
    bool discarding = false; // a seek throws away what the paused transfer still held
    int64_t skip = 0;        // bytes of the running transfer to pass over: a short seek ahead
    bool done = false;       // the current request has finished
    CURLcode result = CURLE_OK;
    bool refused = false; // the reply does not carry the file's bytes (an error or redirect page, a refused range)
    // HTTP: the status of the latest reply and whether its headers are complete. A redirect that is followed is
    // replaced by the next reply; only a success status ever carries the file.
    long replyStatus = 0;
    bool replyHeadersDone = false;
    int restartsWithoutData = 0;
    int64_t size = -1;
    ksn_error failure = 0; // set once reading cannot go on
};

namespace {

// Where the transfer is to end (a file position), or -1 while nobody knows.
int64_t expectedEnd(ksn_curl_file* f) {
    if (f->size >= 0) return f->size;
    curl_off_t length = -1;
    if (curl_easy_getinfo(f->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) return -1;
    return f->offset + length;
}

// Pausing is safe only while more than a receive block of the transfer is still to come: libcurl counts a block as
// received before it hands it over, so a pause inside the last block would let the transfer finish with the paused
// bytes never delivered.
bool mayPause(ksn_curl_file* f, size_t n) {
    const int64_t end = expectedEnd(f);
    if (end < 0) return false;
    const int64_t accepted =
        ksn_queue_write_count(f->ring) + static_cast<int64_t>(f->spill.size() - f->spillAt) + static_cast<int64_t>(n);
    return accepted + 2 * kReceiveBuffer < end;
}

bool isHttp(const ksn_curl_file* f) {
    return f->type == KSN_HTTP || f->type == KSN_HTTPS;
}

bool isSuccess(long status) {
    return status >= 200 && status < 300;
}

// HTTP and HTTPS: the reply has ended without carrying the file (its status is no success).
bool replyIsNotTheFile(const ksn_curl_file* f) {
    return isHttp(f) && f->done && !isSuccess(f->replyStatus);
}

size_t curl_header_callback(char* data, size_t size, size_t nmemb, void* user) {
    auto* f = static_cast<ksn_curl_file*>(user);
    const size_t n = size * nmemb;
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        // "HTTP/1.1 302 Found": a new reply begins (after a redirect, a 100 Continue or an authentication round).
        const std::string line(data, n);
        const size_t space = line.find(' ');
        f->replyStatus = space == std::string::npos ? 0 : std::strtol(line.c_str() + space + 1, nullptr, 10);
        f->replyHeadersDone = false;
    } else if (n <= 2 && (n == 0 || data[0] == '\r' || data[0] == '\n')) {
        f->replyHeadersDone = true;
    }
    return n;
}

size_t curl_read_file_callback(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* f = static_cast<ksn_curl_file*>(user);
    const size_t total = size * nmemb;
    if (f->discarding) return total;
    if (f->cancelled.load()) return 0;
    size_t n = total;
    if (f->skip > 0) {
        const size_t passed = static_cast<size_t>(std::min<int64_t>(f->skip, static_cast<int64_t>(n)));
        f->skip -= static_cast<int64_t>(passed);
        ptr += passed;
        n -= passed;
        if (n == 0) return total;
    }
    if (isHttp(f) && ksn_queue_write_count(f->ring) == f->offset && f->spill.empty()) {
        // The first bytes of a reply: a page that is not the file (an error, a redirect that was not followed) is
        // never taken for it, and a ranged request answered with the whole file is not stored as if it began at
        // the offset.
        const long code = f->replyStatus;
        if (!isSuccess(code) || (f->offset > 0 && code != 206)) {
            f->refused = true;
            return 0;
        }
    }
    if (n) f->restartsWithoutData = 0;
    const bool queued = !f->spill.empty() || ksn_data_queue_filled_size(f->ring) > 0;
    size_t used = 0;
    if (f->direct && !queued && f->directRoom > 0) {
        used = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), f->directRoom));
        std::memcpy(f->direct, ptr, used);
        f->direct += used;
        f->directRoom -= static_cast<int64_t>(used);
        f->directGot += static_cast<int64_t>(used);
        // The ring's counters are file positions: the bytes handed over directly count as written and taken.
        ksn_data_queue_reset(f->ring, ksn_queue_write_count(f->ring) + static_cast<int64_t>(used));
        if (used == n) return total;
    }
    const int64_t rest = static_cast<int64_t>(n - used);
    // The read's destination is full, or the ring is: libcurl holds the bytes until the next read.
    if (used == 0 && (f->direct || rest > ksn_data_queue_free_size(f->ring)) && mayPause(f, n)) {
        f->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    const int64_t fits = f->spill.empty() ? std::min<int64_t>(rest, ksn_data_queue_free_size(f->ring)) : 0;
    if (fits > 0) ksn_write_data_queue(f->ring, reinterpret_cast<const uint8_t*>(ptr + used), fits);
    if (rest > fits) f->spill.append(ptr + used + fits, static_cast<size_t>(rest - fits));
    return total;
}

size_t discardUpload(char*, size_t, size_t, void*) {
    return 0;
}

void drainMessages(ksn_curl_file* f) {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(f->multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
            f->done = true;
            f->result = m->data.result;
        }
    }
}

void attach(ksn_curl_file* f) {
    if (!f->attached) {
        curl_multi_add_handle(f->multi, f->easy);
        f->attached = true;
    }
}

void detach(ksn_curl_file* f) {
    if (f->attached) {
        curl_multi_remove_handle(f->multi, f->easy);
        f->attached = false;
    }
}

void refillFromSpill(ksn_curl_file* f) {
    if (f->spill.empty()) return;
    const int64_t n =
        std::min<int64_t>(static_cast<int64_t>(f->spill.size() - f->spillAt), ksn_data_queue_free_size(f->ring));
    if (n <= 0) return;
    ksn_write_data_queue(f->ring, reinterpret_cast<const uint8_t*>(f->spill.data() + f->spillAt), n);
    // Moving on by an index: erasing the front would copy the whole rest of the spill on every refill.
    f->spillAt += static_cast<size_t>(n);
    if (f->spillAt == f->spill.size()) {
        f->spill.clear();
        f->spillAt = 0;
    }
}

ksn_error failureOf(ksn_curl_file* f) {
    if (f->refused) return KSN_ERR_OPEN;
    long code = 0;
    curl_easy_getinfo(f->easy, CURLINFO_RESPONSE_CODE, &code);
    const ksn_error e = ksn_curl_error_of(f->result, code);
    return e ? e : KSN_ERR_OPEN;
}

void setSessionError(ksn_curl_file* f, ksn_error e) {
    if (f->session) f->session->error.store(e);
}

// A cloud file's download address and headers; set again at every restart, so a refreshed token is used.
void applyCloudRequest(ksn_curl_file* f) {
    std::vector<std::string> headers;
    // Without the cloud back-end in the program, the empty address fails the transfer.
    const ksn_cloud_backend* cloud = ksn_get_cloud_backend();
    const std::string url = cloud ? cloud->transfer_url(f->cloudUrl, f->cloudType, &headers) : std::string();
    if (f->headers) curl_slist_free_all(f->headers);
    f->headers = nullptr;
    for (const auto& h : headers)
        f->headers = curl_slist_append(f->headers, h.c_str());
    curl_easy_setopt(f->easy, CURLOPT_HTTPHEADER, f->headers);
    // Both services take a GET here, with Range for resumed reads.
    curl_easy_setopt(f->easy, CURLOPT_URL, url.c_str());
}

} // namespace

// One pump: lets libcurl move data, then, when nothing came and `mayWait`, waits up to 100 ms for the sockets. -1
// when no transfer is running.
int curl_perform(ksn_curl_file* f, bool mayWait = true) {
    int running = 0;
    const int64_t before = ksn_queue_write_count(f->ring);
    curl_multi_perform(f->multi, &running);
    drainMessages(f);
    if (f->done) return -1;
    if (!mayWait || ksn_queue_write_count(f->ring) != before) return 0;
    if (curl_multi_poll(f->multi, nullptr, 0, 100, nullptr) != CURLM_OK) return -1;
    curl_multi_perform(f->multi, &running);
    drainMessages(f);
    return f->done ? -1 : 0;
}

namespace {

// Lets a paused transfer go on; what libcurl held back is handed to the write callback at once.
void resume(ksn_curl_file* f) {
    if (!f->paused) return;
    f->paused = false;
    const CURLcode rc = curl_easy_pause(f->easy, CURLPAUSE_CONT);
    if (rc != CURLE_OK && !f->done) {
        f->done = true;
        f->result = rc;
    }
}

} // namespace

void* ksn_curl_fopen_alloc() {
    return new ksn_curl_file;
}

void ksn_curl_fopen(ksn_curl_session* handle, void* file, const char* url, int32_t flags) {
    globalInit();
    auto* f = static_cast<ksn_curl_file*>(file);
    f->session = handle;
    f->flags = flags;
    f->url = transferUrl(url ? url : "");
    f->type = find_protocol_type(f->url.c_str());
    f->easy = curl_easy_init();
    f->ring = ksn_init_data_queue(kRingSize);
    CURL* e = f->easy;
    curl_easy_setopt(e, CURLOPT_URL, f->url.c_str());
    if (f->type == KSN_GD || f->type == KSN_DB) {
        f->cloudUrl = f->url;
        f->cloudType = f->type;
        f->type = KSN_HTTPS;
        applyCloudRequest(f);
    }
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 1L); // an error page is never taken for the file's bytes
    // A moved file is followed a few times, over http and https only (ksn_curl_secure); a page that still
    // redirects, or answers another status without a Location, fails the read.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A transfer that stalls for 15 s ends and is started again where reading stands.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 15L);
    ksn_curl_secure(e);
    if (f->type == KSN_FTP || f->type == KSN_FTPS) {
        ksn_url_parts p;
        parse_url_parts(url ? url : "", &p);
        char value[KSN_URL_MAX];
        if (!p.query.empty() && get_option_value(p.query.c_str(), "passive", value) && std::atoi(value) == 1)
            curl_easy_setopt(e, CURLOPT_FTPPORT, "-"); // active mode only when asked for
    }
    if (flags & KSN_READ) {
        curl_easy_setopt(e, CURLOPT_WRITEDATA, f);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, curl_read_file_callback);
        if (isHttp(f)) {
            curl_easy_setopt(e, CURLOPT_HEADERDATA, f);
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, curl_header_callback);
        }
    } else if (flags & KSN_WRITE) {
        // Uploads are not offered by this back-end (it has no write): nothing is sent.
        curl_easy_setopt(e, CURLOPT_READFUNCTION, discardUpload);
    }
    f->multi = curl_multi_init();
    if (flags & KSN_READ) attach(f);
}

namespace {

// A short seek ahead in a running transfer passes over the bytes in between (those held here and those still to
// come) instead of asking for a new range: the same as a seek inside a read-ahead window.
constexpr int64_t kSkipWindow = 1 << 20;

bool skipAhead(ksn_curl_file* f, int64_t offset) {
    const int64_t read = ksn_queue_read_count(f->ring);
    const int64_t spilled = static_cast<int64_t>(f->spill.size() - f->spillAt);
    // Where the next byte to come belongs (bytes still to be passed over lie before the ring's position).
    const int64_t next = ksn_queue_write_count(f->ring) + spilled - f->skip;
    // Only once the request has delivered a byte, so its reply was checked for a refused range.
    if (!f->attached || f->done || f->failure || next <= f->offset || offset < read || offset > next + kSkipWindow)
        return false;
    int64_t drop = offset - read;
    const int64_t inRing = std::min(drop, ksn_data_queue_filled_size(f->ring));
    f->ring->read.store(read + inRing, std::memory_order_release);
    drop -= inRing;
    if (drop == 0) return true;
    const int64_t inSpill = std::min(drop, spilled);
    f->spillAt += static_cast<size_t>(inSpill);
    if (f->spillAt == f->spill.size()) {
        f->spill.clear();
        f->spillAt = 0;
    }
    drop -= inSpill;
    // What is left of the spill now begins at the offset; nothing more is in the ring.
    ksn_data_queue_reset(f->ring, offset);
    refillFromSpill(f);
    f->skip += drop;
    return true;
}

} // namespace

int64_t ksn_curl_fseek(void* file, int64_t offset, int32_t) {
    auto* f = static_cast<ksn_curl_file*>(file);
    if (!f->easy) return 0;
    if (skipAhead(f, offset)) return 0;
    if (f->paused) {
        // The held bytes belong to the old position.
        f->discarding = true;
        f->paused = false;
        curl_easy_pause(f->easy, CURLPAUSE_CONT);
        f->discarding = false;
    }
    detach(f);
    f->spill.clear();
    f->spillAt = 0;
    f->skip = 0;
    ksn_data_queue_reset(f->ring, offset);
    f->offset = offset;
    f->done = false;
    f->result = CURLE_OK;
    f->refused = false;
    f->replyStatus = 0;
    f->replyHeadersDone = false;
    if (f->cloudType) applyCloudRequest(f);
    curl_easy_setopt(f->easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
    attach(f);
    return 0;
}

int64_t ksn_curl_fread(void* file, uint8_t* dst, int32_t count) {
    auto* f = static_cast<ksn_curl_file*>(file);
    if (f->cancelled.load() || f->failure || !f->easy || !(f->flags & KSN_READ)) return -1;
    int64_t take = std::min<int64_t>(count, ksn_data_queue_filled_size(f->ring));
    if (take > 0) ksn_read_data_queue(f->ring, dst, take);
    refillFromSpill(f);
    if (ksn_data_queue_filled_size(f->ring) > 0 || take == count) return take; // the next read pumps

    if (!f->done) {
        f->direct = dst + take;
        f->directRoom = count - take;
        f->directGot = 0;
        resume(f);
        // Once held bytes came, the pump only takes what is there already.
        const int rc = f->directRoom > 0 && !f->paused && !f->done ? curl_perform(f, f->directGot == 0) : 0;
        take += f->directGot;
        f->direct = nullptr;
        f->directRoom = 0;
        // The last pump of a transfer may bring its last bytes and its end together.
        if (rc == 0 || take > 0 || ksn_data_queue_filled_size(f->ring) > 0) {
            f->failed_pumps = 0;
            return take;
        }
        if (!f->done && ++f->failed_pumps < 12) return take;
    }
    f->failed_pumps = 0;
    // The request has finished with the ring empty.
    const int64_t at = ksn_queue_read_count(f->ring);
    if (f->done && f->result == CURLE_OK && !f->refused && !replyIsNotTheFile(f) && (f->size < 0 || at >= f->size))
        return take;
    if (f->done && (f->refused || permanent(f->result) || replyIsNotTheFile(f))) {
        f->failure = failureOf(f);
        setSessionError(f, f->failure);
        return take ? take : -1;
    }
    // Cut or stalled: ask again from the byte reading stands at, unless that keeps bringing nothing.
    if (++f->restartsWithoutData > kMaxRestartsWithoutData) {
        f->failure = f->done ? failureOf(f) : KSN_ERR_OPEN;
        setSessionError(f, f->failure);
        return take ? take : -1;
    }
    if (f->restartsWithoutData > 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ksn_curl_fseek(f, at, 0);
    curl_perform(f);
    return take;
}

int64_t ksn_curl_fsize(void* file) {
    auto* f = static_cast<ksn_curl_file*>(file);
    if (!f->easy || !(f->flags & KSN_READ)) {
        setSessionError(f, KSN_ERR_OPEN);
        return -1;
    }
    int fails = 0;
    for (;;) {
        if (f->cancelled.load()) return -1;
        const int rc = curl_perform(f);
        curl_off_t length = -1;
        if (curl_easy_getinfo(f->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
        // A length stated before the connection was cut still holds; an error reply's length does not, nor does
        // the length of a redirect page (taken only once a success status's headers are complete).
        const bool replyReady = !isHttp(f) || (f->replyHeadersDone && isSuccess(f->replyStatus));
        if (length >= 0 && replyReady && !(f->done && (f->refused || permanent(f->result)))) {
            f->size = f->offset + length;
            return f->size;
        }
        if (rc < 0) {
            if (f->done && f->result == CURLE_OK && !replyIsNotTheFile(f) && f->offset == 0 &&
                ksn_queue_write_count(f->ring) == 0 && f->spill.empty()) {
                // A finished transfer that brought nothing is an empty file (SFTP states no length for it).
                f->size = 0;
                return 0;
            }
            if (f->done && (f->refused || permanent(f->result) || replyIsNotTheFile(f))) {
                f->failure = failureOf(f);
                setSessionError(f, f->failure);
                return -1;
            }
            if (++fails >= 2) {
                setSessionError(f, f->done && f->result != CURLE_OK ? failureOf(f) : KSN_ERR_OPEN);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ksn_curl_fseek(f, 0, 0);
        }
    }
}

void ksn_curl_cancel(void* file) {
    static_cast<ksn_curl_file*>(file)->cancelled.store(1);
}

void ksn_curl_fclose(void* file) {
    auto* f = static_cast<ksn_curl_file*>(file);
    if (f->multi) {
        detach(f);
        curl_multi_cleanup(f->multi);
    }
    if (f->easy) curl_easy_cleanup(f->easy);
    if (f->headers) curl_slist_free_all(f->headers);
    ksn_free_data_queue(f->ring);
    delete f;
}

// ---- listings ----
namespace {

size_t curl_recvcallback(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* reply = static_cast<std::string*>(user);
    const size_t n = size * nmemb;
    if (reply->size() + n > kMaxReply) return 0;
    reply->append(ptr, n);
    return n;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
int64_t parseRfc1123(const std::string& s) {
    char wd[8] = {}, mon[8] = {}, zone[8] = {};
    int day = 0, year = 0, h = 0, m = 0, sec = 0;
    if (std::sscanf(s.c_str(), "%7[A-Za-z], %d %7s %d %d:%d:%d %7s", wd, &day, mon, &year, &h, &m, &sec, zone) < 7)
        return 0;
    const int month = month_index(mon, static_cast<int32_t>(std::strlen(mon)));
    if (month < 0) return 0;
    return date_seconds(year, month, day) + h * 3600 + m * 60 + sec;
}

// "2026-12-13T16:45:43Z" or with "+hh:mm"
int64_t parseIso8601(const std::string& s) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
    if (std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &se) != 6 || mo < 1 || mo > 12) return 0;
    int64_t t = date_seconds(y, mo - 1, d) + h * 3600 + mi * 60 + se;
    const size_t tpos = s.find('T');
    const size_t z = s.find_first_of("+-", tpos == std::string::npos ? 0 : tpos);
    if (z != std::string::npos) {
        int zh = 0, zm = 0;
        if (std::sscanf(s.c_str() + z + 1, "%d:%d", &zh, &zm) >= 1) {
            const int64_t off = zh * 3600 + zm * 60;
            t += s[z] == '+' ? -off : off;
        }
    }
    return t;
}

std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

ksn_file_item* ksn_parse_propfind(const std::string& xml, const std::string& folderUrl, int32_t* count) {
    *count = 0;
    struct Resp {
        std::string href, contentType, lastModified, creation, length;
        bool hasType = false, hasResourceType = false, collection = false;
    };
    std::vector<Resp> responses;
    QXmlStreamReader r(QByteArray::fromStdString(xml));
    const QString dav = QStringLiteral("DAV:");
    Resp cur;
    bool inResponse = false;
    QString field;
    while (!r.atEnd()) {
        r.readNext();
        if (r.isStartElement() && r.namespaceUri() == dav) {
            const QStringView n = r.name();
            if (n == u"response") {
                cur = Resp{};
                inResponse = true;
            } else if (inResponse && n == u"resourcetype") {
                cur.hasResourceType = true;
            } else if (inResponse && n == u"collection") {
                cur.collection = true;
            } else if (inResponse && (n == u"href" || n == u"getcontenttype" || n == u"getlastmodified" ||
                                      n == u"creationdate" || n == u"getcontentlength")) {
                if (n == u"getcontenttype") cur.hasType = true;
                const QString text = r.readElementText(QXmlStreamReader::IncludeChildElements).trimmed();
                const std::string t = text.toStdString();
                if (n == u"href") cur.href = t;
                else if (n == u"getcontenttype") cur.contentType = t;
                else if (n == u"getlastmodified") cur.lastModified = t;
                else if (n == u"creationdate") cur.creation = t;
                else cur.length = t;
            }
        } else if (r.isEndElement() && r.namespaceUri() == dav && r.name() == u"response" && inResponse) {
            responses.push_back(cur);
            inResponse = false;
        }
    }
    if (responses.size() <= 1) return nullptr;
    const ksn_url_components folder = url2Component(folderUrl.c_str());
    auto* items = new ksn_file_item[responses.size() - 1];
    int32_t n = 0;
    for (size_t i = 1; i < responses.size(); ++i) {
        const Resp& p = responses[i];
        ksn_file_item& it = items[n++];
        std::string href = p.href;
        // An absolute href names its own host; only its path is taken.
        if (href.find("://") != std::string::npos) {
            const size_t slash = href.find('/', href.find("://") + 3);
            href = slash == std::string::npos ? "/" : href.substr(slash);
        }
        ksn_url_components c = folder;
        c.path = href;
        c.query.clear();
        it.url = c.string();
        const std::string raw = lastComponent(href);
        it.name = ksn_percent_decode(raw);
        it.size = std::strtoll(p.length.c_str(), nullptr, 10);
        if (p.hasResourceType)
            it.type = p.collection ? 2 : 1;
        else if (!p.hasType)
            it.type = it.size > 0 ? 1 : 2;
        else
            it.type = p.contentType.find("directory") != std::string::npos ? 2 : 1;
        if (it.type == 2) it.size = 0;
        it.ctime = parseIso8601(p.creation);
        it.mtime = parseRfc1123(p.lastModified);
    }
    *count = n;
    return items;
}

namespace {

// An FTP (or SFTP) listing read into entries as its bytes arrive: no copy of the whole text is kept, and the entries
// stop at FTP_MAX_LISTING_ENTRIES.
class FtpListReader {
public:
    FtpListReader(const std::string& folderUrl, int32_t encoding)
        : m_folder(url2Component(folderUrl.c_str())), m_charset(encoding ? TranslateEncodingValue(encoding) : nullptr) {
        m_folder.query.clear();
        if (m_folder.path.empty() || m_folder.path.back() != '/') m_folder.path += "/";
        if (m_charset && std::strcmp(m_charset, "UTF-8") == 0) m_charset = nullptr;
    }
    // False once the listing is full.
    bool feed(const char* data, size_t n) {
        m_splitter.feed(data, n, [this](const char* line, size_t len) { this->line(line, len); });
        return !full();
    }
    bool full() const { return m_items.size() >= static_cast<size_t>(FTP_MAX_LISTING_ENTRIES); }
    ksn_file_item* take(int32_t* count) {
        *count = 0;
        if (m_items.empty()) return nullptr;
        auto* items = new ksn_file_item[m_items.size()];
        for (size_t i = 0; i < m_items.size(); ++i)
            items[i] = std::move(m_items[i]);
        *count = static_cast<int32_t>(m_items.size());
        std::vector<ksn_file_item>().swap(m_items);
        return items;
    }

private:
    void line(const char* text, size_t len) {
        ftpparse_entry e;
        if (full() || len == 0 || !ftpparse(&e, text, static_cast<int32_t>(len))) return;
        const std::string raw(e.name, static_cast<size_t>(e.namelen));
        if (raw.empty() || raw == "." || raw == "..") return;
        ksn_file_item it;
        it.name = raw;
        if (m_charset) {
            if (char* u = ftpToUTF8(m_charset, "UTF-8", raw.data(), static_cast<int32_t>(raw.size()), 1)) {
                it.name = u;
                std::free(u);
            }
        }
        ksn_url_components c = m_folder;
        c.path += ksn_percent_encode(raw, false); // the server's own bytes, so the entry opens again
        it.url = c.string();
        it.size = e.size;
        it.mtime = e.mtime;
        it.type = e.flagtrycwd ? 2 : 1;
        if (it.type == 2) it.size = 0;
        m_items.push_back(std::move(it));
    }

    ksn_url_components m_folder;
    const char* m_charset;
    FtpLineSplitter m_splitter;
    std::vector<ksn_file_item> m_items;
};

size_t ftp_list_recvcallback(char* ptr, size_t size, size_t nmemb, void* user) {
    const size_t n = size * nmemb;
    // A full listing ends the transfer: what came so far is the listing.
    return static_cast<FtpListReader*>(user)->feed(ptr, n) ? n : 0;
}

} // namespace

ksn_file_item* ksn_parse_ftp_list(const std::string& text, const std::string& folderUrl, int32_t encoding,
                                  int32_t* count) {
    FtpListReader reader(folderUrl, encoding);
    reader.feed(text.data(), text.size()); // text after the last line end is not a line
    return reader.take(count);
}

ksn_file_item* ksn_curl_dir(void* handle, const char* folderUrl, int32_t* count) {
    *count = 0;
    auto* s = static_cast<ksn_curl_session*>(handle);
    if (!s || !s->easy || !folderUrl) return nullptr;
    CURL* e = s->easy;
    curl_easy_reset(e);
    const int type = find_protocol_type(folderUrl);
    ksn_url_components c = url2Component(folderUrl);
    curl_slist* headers = nullptr;
    if (type == KSN_HTTP || type == KSN_HTTPS) {
        headers = curl_slist_append(headers, "Depth: 1");
        headers = curl_slist_append(headers, "Content-Type: text/xml");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                         "<?xml version=\"1.0\" encoding=\"utf-8\" ?><D:propfind xmlns:D=\"DAV:\"><D:allprop/>"
                         "</D:propfind>");
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PROPFIND");
    } else {
        if (c.path.empty() || c.path.back() != '/') c.path += "/";
        if (isFtpLike(type)) {
            char value[KSN_URL_MAX];
            if (!c.query.empty() && get_option_value(c.query.c_str(), "passive", value) && std::atoi(value) == 1)
                curl_easy_setopt(e, CURLOPT_FTPPORT, "-");
            c.query.clear();
        }
    }
    const std::string url = c.string();
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 5L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 15L);
    curl_easy_setopt(e, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 16384L);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    ksn_curl_secure(e);
    s->reply.clear();
    // FTP-like listings are read as they arrive; a WebDAV reply is kept whole for the XML reader.
    std::unique_ptr<FtpListReader> lines;
    if (isFtpLike(type)) {
        lines = std::make_unique<FtpListReader>(url, s->encoding);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, ftp_list_recvcallback);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, lines.get());
    } else {
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, curl_recvcallback);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &s->reply);
    }
    CURLcode rc = curl_easy_perform(e);
    if (rc == CURLE_WRITE_ERROR && lines && lines->full()) {
        std::fprintf(stderr, "a folder listing was cut at %d entries\n", FTP_MAX_LISTING_ENTRIES);
        rc = CURLE_OK;
    }
    curl_slist_free_all(headers);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    ksn_error err = ksn_curl_error_of(rc, code);
    if (!err && (code == 401 || code == 530)) err = KSN_ERR_LOGIN;
    if (!err && code == 404) err = KSN_ERR_NOT_FOUND;
    if (!err && (type == KSN_HTTP || type == KSN_HTTPS) && code >= 400) err = KSN_ERR_OPEN;
    s->error.store(err);
    if (err) {
        std::string().swap(s->reply);
        return nullptr;
    }
    ksn_file_item* items = nullptr;
    if (lines)
        items = lines->take(count);
    else if ((type == KSN_HTTP || type == KSN_HTTPS) && !s->reply.empty())
        items = ksn_parse_propfind(s->reply, folderUrl, count);
    std::string().swap(s->reply); // a listing's reply is not kept after it was read
    return items;
}

// ---- one-shot request ----
QJsonDocument curl_option_perform(const char* url, curl_slist* headers, const char* body, const char* method) {
    globalInit();
    CURL* e = curl_easy_init();
    std::string reply;
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 5L);
    // A server that stops answering ends the request (a token read waits on it) instead of holding it for ever.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    curl_easy_setopt(e, CURLOPT_URL, url);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, curl_recvcallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    if (body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(std::strlen(body)));
    }
    if (method) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);
    ksn_curl_secure(e);
    curl_easy_perform(e);
    curl_slist_free_all(headers);
    curl_easy_cleanup(e);
    if (reply.empty()) return QJsonDocument();
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply));
}

#include "ResourceExplorer/ExTransfer.h"

#include "ResourceExplorer/KSExplorer.h"
#include "netfile/ksn_backends.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/ThreadPriority.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <thread>

namespace explorer {

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The decimal number that starts at line[i], or -1 when none does or it does not fit 63 bits.
int64_t digitsAt(const std::string& line, size_t i) {
    if (i >= line.size() || !isdigit(static_cast<unsigned char>(line[i]))) return -1;
    int64_t v = 0;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) {
        if (v > (INT64_MAX - 9) / 10) return -1;
        v = v * 10 + (line[i++] - '0');
    }
    return v;
}

// "Content-Range: bytes START-END/TOTAL" -> START, or -1.
int64_t contentRangeStart(const char* data, size_t n) {
    std::string line(data, n);
    for (auto& c : line)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (line.rfind("content-range:", 0) != 0) return -2; // not this header
    const size_t at = line.find("bytes");
    if (at == std::string::npos) return -1;
    size_t i = at + 5;
    while (i < line.size() && (line[i] == ' ' || line[i] == '='))
        ++i;
    return digitsAt(line, i);
}

// "Content-Range: bytes START-END/TOTAL" or "bytes */TOTAL" -> TOTAL, or -1 (-2 when not this header).
int64_t contentRangeTotal(const char* data, size_t n) {
    if (n < 14 || strncasecmp(data, "content-range:", 14) != 0) return -2;
    const std::string line(data + 14, n - 14);
    const size_t slash = line.rfind('/');
    if (slash == std::string::npos) return -1;
    return digitsAt(line, slash + 1);
}

// The value of a header line "Name: value" when it is that header, trimmed; nullopt-like empty otherwise.
bool headerValue(const char* data, size_t n, const char* name, std::string& out) {
    const size_t len = std::strlen(name);
    if (n <= len || strncasecmp(data, name, len) != 0 || data[len] != ':') return false;
    std::string value(data + len + 1, n - len - 1);
    const size_t a = value.find_first_not_of(" \t");
    const size_t b = value.find_last_not_of(" \t\r\n");
    out = a == std::string::npos ? std::string() : value.substr(a, b - a + 1);
    return true;
}

} // namespace

std::string percentEscape(const std::string& text, bool keepSlash) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool percentDecode(const std::string& text, std::string& out) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string r;
    r.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            r += text[i];
            continue;
        }
        const int a = i + 1 < text.size() ? val(text[i + 1]) : -1;
        const int b = i + 2 < text.size() ? val(text[i + 2]) : -1;
        if (a < 0 || b < 0) {
            out = text;
            return false;
        }
        r += static_cast<char>(a * 16 + b);
        i += 2;
    }
    out = std::move(r);
    return true;
}

Transfer::Transfer(TransferRequest req, int fd, Events ev) : m_req(std::move(req)), m_fd(fd), m_ev(std::move(ev)) {}

Transfer::~Transfer() {
    if (m_fd >= 0) ::close(m_fd); // never started
}

std::shared_ptr<Transfer> Transfer::toMemory(TransferRequest req, Events ev) {
    return std::shared_ptr<Transfer>(new Transfer(std::move(req), -1, std::move(ev)));
}

std::shared_ptr<Transfer> Transfer::toFile(TransferRequest req, int fd, Events ev) {
    return std::shared_ptr<Transfer>(new Transfer(std::move(req), fd, std::move(ev)));
}

namespace {
void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}
} // namespace

void Transfer::start() {
    globalInit();
    std::thread([self = shared_from_this()] { self->run(); }).detach();
}

void Transfer::perform() {
    globalInit();
    m_inline = true;
    auto self = shared_from_this();
    run();
}

void Transfer::cancel() {
    m_cancelled = true;
}

void Transfer::post(std::function<void(Transfer&)> fn) {
    if (m_inline) {
        if (!m_cancelled) fn(*this);
        return;
    }
    platform::dispatchMain([self = shared_from_this(), fn = std::move(fn)] {
        if (!self->m_cancelled) fn(*self);
    });
}

size_t Transfer::onWrite(char* data, size_t size, size_t n, void* self) {
    return static_cast<Transfer*>(self)->write(data, size * n);
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
    static_cast<Transfer*>(self)->header(data, size * n);
    return size * n;
}

int Transfer::onProgress(void* self, int64_t, int64_t, int64_t, int64_t) {
    return static_cast<Transfer*>(self)->m_cancelled ? 1 : 0;
}

void Transfer::header(const char* data, size_t n) {
    if (!m_openedSent) {
        m_openedSent = true;
        post([](Transfer& t) {
            if (t.m_ev.opened) t.m_ev.opened();
        });
    }
    if (!m_isHttp) return;
    if (n >= 5 && std::memcmp(data, "HTTP/", 5) == 0) {
        m_rangeStart = -1; // a new reply (after a redirect or an authentication round)
        m_rangeTotal = -1;
        m_etag.clear();
        m_lastModified.clear();
        m_result.authenticate.clear();
        return;
    }
    std::string value;
    if (headerValue(data, n, "ETag", value)) m_etag = value;
    if (headerValue(data, n, "Last-Modified", value)) m_lastModified = value;
    const int64_t total = contentRangeTotal(data, n);
    if (total != -2) m_rangeTotal = total;
    if (n > 17 && strncasecmp(data, "WWW-Authenticate:", 17) == 0) {
        std::string value(data + 17, n - 17);
        const size_t a = value.find_first_not_of(" \t");
        const size_t b = value.find_last_not_of(" \t\r\n");
        if (a != std::string::npos && m_result.authenticate.empty()) m_result.authenticate = value.substr(a, b - a + 1);
    }
    const int64_t start = contentRangeStart(data, n);
    if (start != -2) m_rangeStart = start;
}

size_t Transfer::write(const char* data, size_t n) {
    if (m_cancelled) return 0;
    if (!m_checkedReply) {
        m_checkedReply = true;
        if (m_isHttp) {
            curl_easy_getinfo(static_cast<CURL*>(m_easy), CURLINFO_RESPONSE_CODE, &m_status);
            const long status = m_status;
            if (m_fd >= 0 && status == 416 && m_req.offset > 0) {
                // The partial file is as long as the file or longer: decided once the reply has ended.
                m_unsatisfiable = true;
                return n;
            }
            post([status](Transfer& t) {
                if (t.m_ev.response) t.m_ev.response(status);
            });
            if (m_fd >= 0) {
                if (status < 200 || status >= 300) {
                    m_result.httpError = true; // an error page never lands in the file
                    return 0;
                }
                if (status == 206) {
                    if (m_rangeStart != m_req.offset) {
                        m_result.rangeMismatch = true;
                        return 0;
                    }
                    if (m_expectTotal >= 0 && m_rangeTotal != m_expectTotal) {
                        // Known by its length only, and the length is not what the partial file was fetched at:
                        // another file now. Fetched whole once this reply is dropped.
                        m_restartWhole = true;
                        return 0;
                    }
                } else if (m_req.offset > 0) {
                    // The server ignored the Range and sends the whole file: start over rather than splice.
                    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) {
                        m_result.writeFailed = true;
                        return 0;
                    }
                    m_result.bytes = 0;
                }
                keepValidator(status);
            }
        }
    }
    if (m_unsatisfiable) return n; // the 416 page never lands in the file
    if (m_fd >= 0) {
        if (!writeAll(m_fd, data, n)) {
            writeFailed();
            return 0;
        }
    } else if (m_req.sink) {
        if (!m_req.sink(data, n)) {
            m_result.sinkStopped = true;
            return 0;
        }
    } else {
        if (m_body.size() + n > m_req.memoryCap) {
            m_result.tooLarge = true;
            return 0;
        }
        m_body.append(data, n);
    }
    m_result.bytes += static_cast<int64_t>(n);
    maybeProgress(false);
    return n;
}

void Transfer::maybeProgress(bool force) {
    const int64_t now = nowMs();
    if (!force && m_lastPost != 0 && now - m_lastPost < 100) return;
    m_lastPost = now;
    const int64_t total = m_result.bytes;
    std::string chunk;
    if (m_fd < 0 && !m_req.sink && m_ev.received && m_body.size() > m_bodyTold) {
        chunk = m_body.substr(m_bodyTold);
        m_bodyTold = m_body.size();
    }
    post([total, chunk = std::move(chunk)](Transfer& t) mutable {
        if (!chunk.empty() && t.m_ev.received) t.m_ev.received(std::move(chunk));
        if (t.m_ev.progress) t.m_ev.progress(total);
    });
}

void Transfer::writeFailed() {
    m_result.writeFailed = true;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) m_result.noSpace = true;
}

void Transfer::keepValidator(long status) {
    // What the file is fetched against: a strong ETag, else its date, else the total length the server states. A
    // whole file (200) takes the reply's, or none; a continued one keeps what it had unless the reply names one.
    std::string v = !m_etag.empty() && m_etag.rfind("W/", 0) != 0 ? m_etag : m_lastModified;
    if (v.empty() && status != 206) {
        curl_off_t length = -1;
        if (curl_easy_getinfo(static_cast<CURL*>(m_easy), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
            length >= 0)
            v = ex_length_record(static_cast<int64_t>(length));
    }
    if (status != 206 || !v.empty()) ex_set_partial_validator(m_fd, v);
}

bool Transfer::restartFile() {
    if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0) {
        m_result.writeFailed = true;
        return false;
    }
    ex_set_partial_validator(m_fd, {});
    m_req.offset = 0;
    m_result.bytes = 0;
    return true;
}

void Transfer::performOnce() {
    CURL* e = curl_easy_init();
    m_easy = e;
    curl_slist* headers = nullptr;
    m_checkedReply = false;
    m_status = 0;
    m_rangeStart = m_rangeTotal = -1;
    m_ifRangeSent = false;
    m_unsatisfiable = false;
    m_restartWhole = false;
    m_expectTotal = -1;
    if (e) {
        ksn_curl_secure(e);
        curl_easy_setopt(e, CURLOPT_URL, m_req.url.c_str());
        if (m_req.hasUser) {
            curl_easy_setopt(e, CURLOPT_USERNAME, m_req.user.c_str());
            curl_easy_setopt(e, CURLOPT_PASSWORD, m_req.password.c_str());
            if (m_isHttp) curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
        }
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
        curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, m_req.idleSeconds);
        // An FTP server that leaves a command unanswered is as idle as one that sends no bytes.
        curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, m_req.idleSeconds);
        if (m_isHttp) {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
            headers = curl_slist_append(headers, "Expect:");
            for (const auto& h : m_req.headers)
                headers = curl_slist_append(headers, h.c_str());
            if (m_req.offset > 0) {
                headers = curl_slist_append(headers, ("Range: bytes=" + std::to_string(m_req.offset) + "-").c_str());
                // The rest only of the file the partial one was fetched from; another file comes whole (200). A file
                // known by its length only continues where the reply states that length (checked on the reply).
                const std::string validator = m_fd >= 0 ? ex_partial_validator(m_fd) : std::string();
                const std::string lengthPrefix = ex_length_record(0).substr(0, 7);
                if (validator.rfind(lengthPrefix, 0) == 0) {
                    m_expectTotal = digitsAt(validator, lengthPrefix.size());
                } else if (!validator.empty() && validator.find_first_of("\r\n") == std::string::npos) {
                    headers = curl_slist_append(headers, ("If-Range: " + validator).c_str());
                    m_ifRangeSent = true;
                }
            }
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
            if (!m_req.method.empty()) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m_req.method.c_str());
            if (!m_req.body.empty() || m_req.method == "PUT") {
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, m_req.body.data());
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_req.body.size()));
            }
            if (m_req.nobody) curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            if (m_req.ftpActive) curl_easy_setopt(e, CURLOPT_FTPPORT, "-");
            if (m_req.offset > 0) curl_easy_setopt(e, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(m_req.offset));
        }
        m_result.curlCode = curl_easy_perform(e);
        if (m_isHttp && m_status == 0) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &m_status);
        if (m_isHttp && !m_checkedReply && m_status > 0) {
            // A reply without a body (a bare 401, say) has a status all the same.
            m_checkedReply = true;
            const long status = m_status;
            if (m_fd >= 0 && status == 416 && m_req.offset > 0) {
                m_unsatisfiable = true;
            } else {
                post([status](Transfer& t) {
                    if (t.m_ev.response) t.m_ev.response(status);
                });
                if (m_fd >= 0 && status >= 200 && status < 300 && status != 206 && m_req.offset > 0) {
                    // The whole file, and it is empty: nothing of the partial one stays.
                    if (restartFile()) keepValidator(status);
                }
            }
        }
        curl_easy_cleanup(e);
        curl_slist_free_all(headers);
    } else {
        m_result.curlCode = CURLE_FAILED_INIT;
    }
    m_easy = nullptr;
}

void Transfer::run() {
    platform::runInBackground("ks-transfer");
    m_isHttp = m_req.url.rfind("http", 0) == 0;
    m_result.bytes = m_fd >= 0 ? m_req.offset : 0;
    // A partial file that names nothing it was fetched against (of unknown origin) continues nothing.
    if (m_isHttp && m_fd >= 0 && m_req.offset > 0 && ex_partial_validator(m_fd).empty()) restartFile();
    performOnce();
    if (m_restartWhole && !m_cancelled && restartFile()) performOnce();
    if (m_unsatisfiable) {
        // 416 to "bytes=N-": the partial file is at least as long as the file. As long, and fetched from this very
        // file (the If-Range validator held, else the server would have sent the file), it is the file whole;
        // otherwise it starts over. A 416 that names no length, or one longer than the partial file, stays an error.
        const int64_t total = m_rangeTotal, offset = m_req.offset;
        m_unsatisfiable = false;
        bool tell = true;
        const bool sameFile = m_ifRangeSent || (m_expectTotal >= 0 && m_expectTotal == total);
        if (total >= 0 && total == offset && sameFile && m_result.curlCode == 0) {
            m_status = 200;
        } else if (total >= 0 && offset >= total && !m_cancelled && restartFile()) {
            performOnce(); // from byte 0: its reply is told as it comes
            tell = false;
        }
        if (tell) {
            const long status = m_status;
            post([status](Transfer& t) {
                if (t.m_ev.response) t.m_ev.response(status);
            });
        }
    }
    m_result.status = m_status;
    // A file is only what a success status delivered: an error reply, a refused range, a redirect that was not
    // followed or a reply with no content (204, 205) ends a download as an error even when it had no body (the
    // write callback never saw it).
    const bool noContent = m_status == 204 || m_status == 205;
    const bool success = m_status >= 200 && m_status < 300 && !(m_fd >= 0 && noContent);
    if (m_isHttp && (m_status >= 400 || (m_fd >= 0 && !success))) m_result.httpError = true;
    if (m_fd >= 0) {
        if (::close(m_fd) != 0) writeFailed();
        m_fd = -1;
    }
    if (m_result.bytes > 0) maybeProgress(true);
    TransferResult result = m_result;
    post([result, body = std::move(m_body)](Transfer& t) mutable {
        if (t.m_ev.finished) t.m_ev.finished(result, std::move(body));
    });
}

} // namespace explorer

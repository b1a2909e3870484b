/*
 * Checks and resolves URLs, probes whether an address accepts connections, and runs blocking HTTP
 * requests through libcurl. httpGet fills in a request and hands it to httpPerform, which refuses
 * anything but http and https, sets up a fresh curl handle and lets two callbacks collect headers
 * and body into the response. A Transfer object links the callbacks to that call, so concurrent
 * requests share nothing but the one-time libcurl initialisation.
 */
#include "ResourceExplorer/UPNP/HttpClient.h"

#include <QUrl>
#include <cerrno>
#include <curl/curl.h>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace upnp {

std::string HttpResponse::header(const std::string& name) const {
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return std::string();
}

bool isHttpUrl(const std::string& url) {
    QUrl u(QString::fromStdString(url), QUrl::StrictMode);
    if (!u.isValid() || u.host().isEmpty()) return false;
    QString scheme = u.scheme().toLower();
    return scheme == "http" || scheme == "https";
}

std::string resolveUrl(const std::string& base, const std::string& relative) {
    QUrl b(QString::fromStdString(base));
    QUrl r(QString::fromStdString(relative));
    if (!b.isValid() || !r.isValid()) return std::string();
    // Two relative parts cannot give an absolute address. With a base path of /xml/desc.xml,
    // "control" resolves to /xml/control and "/control" to /control; an absolute second part wins
    // over the base.
    if (b.isRelative() && r.isRelative()) return std::string();
    return b.resolved(r).toString(QUrl::FullyEncoded).toStdString();
}

bool isDeviceURL(const std::string& location, const std::string& url) {
    if (!isHttpUrl(location) || !isHttpUrl(url)) return false;
    const QUrl l(QString::fromStdString(location)), u(QString::fromStdString(url));
    // Hosts are compared as text, without a name lookup, so a host name and the numeric address of
    // the same machine do not match.
    if (l.host().compare(u.host(), Qt::CaseInsensitive) != 0) return false;
    auto portOf = [](const QUrl& v) {
        return v.port(v.scheme().compare("https", Qt::CaseInsensitive) == 0 ? 443 : 80);
    };
    const int lp = portOf(l), up = portOf(u);
    // From port 49152, port 8080 is accepted and port 80 is not; from port 80, only 80 is. A URL
    // without a port counts as 443 for https and 80 otherwise.
    return up == lp || (lp >= 1024 && up >= 1024);
}

bool addressAnswers(const std::string& url, int timeoutMs) {
    if (!isHttpUrl(url)) return false;
    const QUrl u(QString::fromStdString(url));
    const int port = u.port(u.scheme().compare("https", Qt::CaseInsensitive) == 0 ? 443 : 80);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only, so no name lookup can block beyond timeoutMs; a host name makes getaddrinfo
    // fail and the answer is false.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(u.host().toStdString().c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return false;
    bool ok = false;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        if (::connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof err;
            // A non-blocking connect that fails also makes the socket writable, so POLLOUT alone
            // proves nothing; SO_ERROR holds the real outcome. A time-out makes poll return 0 and
            // gives false. A negative timeoutMs would wait without limit.
            ok = ::poll(&p, 1, timeoutMs) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

namespace {

struct Transfer {
    HttpResponse* response;
    size_t maxBody;
    bool overCap = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * n;
    // Tested before appending, so the body never grows past the cap. With a cap of 100 and 90
    // bytes held, 10 more are taken but 11 end the transfer. overCap lets httpPerform tell this
    // from other write errors.
    if (t->response->body.size() + bytes > t->maxBody) {
        t->overCap = true;
        return 0; // abort the transfer
    }
    t->response->body.append(data, bytes);
    return bytes;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * n;
    std::string line(data, bytes);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear(); // a new response (after a redirect or 100 Continue)
        return bytes;
    }
    auto colon = line.find(':');
    // Splits at the first colon, so colons in the value survive. Lines without one, and lines
    // after 201 stored headers, are skipped; the full byte count is still returned, because any
    // other number makes libcurl abort.
    if (colon == std::string::npos || t->response->headers.size() > 200) return bytes;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    auto trim = [](std::string& s) {
        size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
        s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    };
    trim(name);
    trim(value);
    t->response->headers.emplace_back(name, value);
    return bytes;
}

} // namespace

HttpResponse httpPerform(const HttpRequest& request) {
    static std::once_flag once;
    // Global initialisation must happen once before any handle is used, and call_once makes
    // threads that start together wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    HttpResponse response;
    if (!isHttpUrl(request.url)) {
        response.error = "not an http or https URL";
        return response;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        response.error = "no curl handle";
        return response;
    }
    Transfer transfer{&response, request.maxBody};
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
    // Keeps libcurl from using signals for time-outs, which is not suitable in a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
    // The star turns off proxies for every host, including those set in the environment, so
    // requests go straight to the device.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer and does not copy the data, so request.body must stay
        // unchanged until the transfer ends. The explicit size lets a body contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        // Changes only the method word, as for SUBSCRIBE. Without a body the request otherwise
        // behaves like a GET; setting POSTFIELDS makes it send one.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
    curl_slist* list = nullptr;
    for (const auto& h : request.headers)
        list = curl_slist_append(list, (h.first + ": " + h.second).c_str());
    // A name with nothing after the colon removes the header libcurl would add itself, so a larger
    // POST does not pause for a "100 Continue".
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Cache-Control: no-cache");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    CURLcode rc = curl_easy_perform(curl);
    // CURLE_OK means that a reply arrived, not that it was a success: a 404 or 500 also ends here
    // with its status and body, so callers must check the status.
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    } else {
        response.status = 0;
        response.body.clear();
        response.error = transfer.overCap ? "reply larger than " + std::to_string(request.maxBody) + " bytes"
                                          : curl_easy_strerror(rc);
    }
    // The handle refers to this list during the transfer, so it is freed only afterwards.
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    return response;
}

HttpResponse httpGet(const std::string& url, size_t maxBody) {
    HttpRequest r;
    r.url = url;
    r.maxBody = maxBody;
    // A redirect would let a device send us to any host; what it describes must be served where it lives.
    r.followRedirects = false;
    return httpPerform(r);
}

} // namespace upnp

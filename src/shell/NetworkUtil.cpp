/*
 * Downloads small files over HTTP with libcurl and answers questions about addresses and
 * reachability. A download escapes its URL, gathers the body in memory under a size cap and hands
 * out a copy only once the whole transfer has succeeded. The host check chains the other helpers:
 * the name is resolved to dotted text, the text is parsed into a socket address, and the platform
 * is asked for the flags of that address.
 */
#include "shell/NetworkUtil.h"

#include "platform/net/Interfaces.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int32_t isCellNetwork() {
    uint32_t flags = 0;
    if (!platform::reachabilityFlags(0, flags)) return 0;
    return (flags & platform::kReachabilityIsWWAN) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------------------------
// download_http_file

namespace {

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters that may stand in a URL as they are: unreserved, reserved (gen-delims and sub-delims).
bool allowedInUrl(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating zero of the list, hence the separate test for '\0'. The
    // percent sign is left out of the list because escapeUrlForRequest decides about it by what
    // follows.
    return std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr && c != '\0';
}

struct Body {
    std::string data;
    bool tooLong = false;
};

// libcurl calls this for each piece of the body and takes any return other than n as a failure.
// The size is tested before appending, so data never grows past the cap; a body of exactly the cap
// still passes.
size_t collect(char* ptr, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    size_t n = size * count;
    if (body->data.size() + n > kDownloadHttpFileMaxBytes) {
        body->tooLong = true;
        return 0; // ends the transfer with a write error
    }
    body->data.append(ptr, n);
    return n;
}

// Global set-up has to be finished before a handle is used. With call_once, downloads starting
// together on several threads run it once, and the others wait for it.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

QByteArray escapeUrlForRequest(const QByteArray& url) {
    static const char digits[] = "0123456789ABCDEF";
    QByteArray out;
    out.reserve(url.size());
    for (int i = 0; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        // Only the percent sign is copied here; its two hex digits pass as ordinary characters in
        // the next rounds. Thus "a b%20%zz" becomes "a%20b%20%25zz": the space is escaped, %20 is
        // kept, and the percent before "zz" becomes %25. A percent with fewer than two characters
        // after it is escaped as well.
        if (c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2])) {
            out.append('%'); // an escape already made: keep it
        } else if (c != '%' && allowedInUrl(c)) {
            out.append(static_cast<char>(c));
        } else {
            out.append('%');
            out.append(digits[c >> 4]);
            out.append(digits[c & 15]);
        }
    }
    return out;
}

unsigned char* download_http_file(const char* url, uint32_t* length, int32_t timeLimitMs) {
    // The wait is counted in 100 ms steps; below one step there is no wait, so nothing can arrive in time.
    long steps = timeLimitMs / 100;
    if (!url || !*url || steps <= 0) return nullptr;
    initCurlOnce();
    CURL* curl = curl_easy_init();
    if (!curl) return nullptr;
    QByteArray target = escapeUrlForRequest(QByteArray(url));
    Body body;
    curl_easy_setopt(curl, CURLOPT_URL, target.constData());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // The same trusted certificates as the network-file layer (KESTREL_CA_FILE names them, else the system's).
    if (const char* ca = std::getenv("KESTREL_CA_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    // The limit covers the whole transfer, connecting and redirects included. A timeLimitMs of 250
    // gives 2 steps, so 200 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, steps * 100);
    // Keeps libcurl from using signals for its timeouts, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // This refuses a reply whose announced size is too large before the body is read. Collect
    // still has to count, since a server may announce no size and a compressed body grows when
    // decoded.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kDownloadHttpFileMaxBytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);

    // An error page is not the file asked for.
    if (rc != CURLE_OK || status < 200 || status > 299 || body.tooLong || body.data.empty()) return nullptr;
    auto* buffer = static_cast<unsigned char*>(std::malloc(body.data.size()));
    if (!buffer) return nullptr;
    std::memcpy(buffer, body.data.data(), body.data.size());
    // The cap of 16 MiB keeps the size well within 32 bits, so the cast loses nothing.
    if (length) *length = static_cast<uint32_t>(body.data.size());
    return buffer;
}

// ---------------------------------------------------------------------------------------------------------------
// NetworkUtil

namespace {

// The first IPv4 address of a name as dotted text; null after printing the resolver's error.
QString resolve(const QByteArray& name) {
    struct addrinfo hints {};
    // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid. The socket type
    // keeps the resolver from listing the same address once per type.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* result = nullptr;
    int rc = getaddrinfo(name.constData(), nullptr, &hints, &result);
    if (rc != 0 || !result) {
        std::fprintf(stderr, "resolv: %s\n", rc != 0 ? gai_strerror(rc) : "no address");
        if (result) freeaddrinfo(result);
        return QString();
    }
    char text[INET_ADDRSTRLEN] = {0};
    auto* sin = reinterpret_cast<struct sockaddr_in*>(result->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    freeaddrinfo(result);
    return QString::fromLatin1(text);
}

} // namespace

int32_t NetworkUtil::localWifiAddressIPV4() {
    std::string wifi = platform::wifiInterfaceName();
    if (wifi.empty()) return 0;
    uint32_t address = 0;
    for (const auto& a : platform::interfaceAddresses())
        if (a.family == AF_INET && a.name == wifi) address = a.ipv4;
    // The cast keeps the bits in network order, so the number may be negative; its sign means
    // nothing. localWifiIPAddress casts it back before turning it into text.
    return static_cast<int32_t>(address);
}

QString NetworkUtil::localWifiIPAddress() {
    int32_t address = localWifiAddressIPV4();
    if (address == 0) return QStringLiteral("error");
    struct in_addr in {};
    in.s_addr = static_cast<uint32_t>(address);
    char text[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return QString::fromLatin1(text);
}

QString NetworkUtil::localIPAddress() {
    char host[256] = {0};
    // Passing 255 leaves the last zero byte untouched, so host stays terminated even when the name
    // is cut. With ".local" and the terminator that makes at most 262 bytes, which fit in name.
    gethostname(host, 255);
    char name[300];
    std::snprintf(name, sizeof name, "%s.local", host);
    return resolve(QByteArray(name));
}

QString NetworkUtil::getIPAddressForHost(const QString& name) {
    return resolve(name.toUtf8());
}

bool NetworkUtil::addressFromString(const QString& text, struct sockaddr_in* address) {
    if (text.isEmpty() || !address) return false;
    // Clearing happens before parsing, so the caller's structure is overwritten even when the text
    // turns out not to be an address.
    std::memset(address, 0, sizeof *address);
    address->sin_family = AF_INET;
    return inet_pton(AF_INET, text.toLatin1().constData(), &address->sin_addr) == 1;
}

bool NetworkUtil::hostAvailable(const QString& name) {
    // Only the first address of the name is tried. A failed lookup prints two lines, the
    // resolver's own and the one below.
    QString ip = getIPAddressForHost(name);
    if (ip.isNull()) {
        std::fprintf(stderr, "Error recovering IP address from host name\n");
        return false;
    }
    struct sockaddr_in address {};
    if (!addressFromString(ip, &address)) {
        std::fprintf(stderr, "Error recovering sockaddr address from %s\n", ip.toLatin1().constData());
        return false;
    }
    uint32_t flags = 0;
    if (!platform::reachabilityFlags(address.sin_addr.s_addr, flags)) {
        std::fprintf(stderr, "Error. Could not recover network reachability flags\n");
        return false;
    }
    return (flags & platform::kReachabilityReachable) != 0;
}

bool NetworkUtil::connectedToNetwork() {
    uint32_t flags = 0;
    if (!platform::reachabilityFlags(0, flags)) {
        std::fprintf(stderr, "Error. Could not recover network reachability flags\n");
        return false;
    }
    // A route that first needs a connection to be brought up does not count as connected.
    // hostAvailable does not look at that flag.
    return (flags & platform::kReachabilityReachable) && !(flags & platform::kReachabilityConnectionRequired);
}

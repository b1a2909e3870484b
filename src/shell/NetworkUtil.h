#pragma once
// Small network operations shared by the screens and the playback object.
#include <QString>
#include <cstddef>
#include <cstdint>

struct sockaddr_in;

// 1 when the default route leaves through a cellular interface, else 0 (also when that cannot be told).
int32_t isCellNetwork();

// The largest body download_http_file hands back; longer replies fail.
constexpr size_t kDownloadHttpFileMaxBytes = 16u * 1024u * 1024u;

// A blocking HTTP(S) GET that gives up after timeLimitMs, counted in whole 100 ms steps (below 100 ms it does not try
// at all). Returns a malloc'ed copy of the body, which the caller frees, or NULL. *length is written only when a
// non-empty body arrived in time with a 2xx status. Only http and https are spoken, redirects included; certificates
// and host names are verified. Characters that may not stand in a URL are percent-escaped (UTF-8); existing %XX
// escapes are kept. Any thread may call it.
unsigned char* download_http_file(const char* url, uint32_t* length, int32_t timeLimitMs);

// The URL text download_http_file sends for `url`.
QByteArray escapeUrlForRequest(const QByteArray& url);

// Wi-Fi address, name lookup and reachability. A null QString stands for "no answer".
class NetworkUtil {
public:
    NetworkUtil() = delete;

    // The IPv4 address (network byte order) of the last IPv4 entry of the Wi-Fi interface; 0 when there is none.
    static int32_t localWifiAddressIPV4();
    // The same as dotted text, or "error".
    static QString localWifiIPAddress();
    // This machine's name plus ".local", resolved; null after printing the resolver error.
    static QString localIPAddress();
    static QString getIPAddressForHost(const QString& name);
    // true when text is a valid dotted IPv4 address, which then fills *address (family AF_INET, port 0).
    static bool addressFromString(const QString& text, struct sockaddr_in* address);
    // The name resolves and a route to its address exists.
    static bool hostAvailable(const QString& name);
    // A default route exists.
    static bool connectedToNetwork();
};

// The same lookup and reachability answers as NetworkUtil, under a second name.
class NetworkController {
public:
    NetworkController() = delete;

    static QString localWifiIPAddress() { return NetworkUtil::localWifiIPAddress(); }
    static QString localIPAddress() { return NetworkUtil::localIPAddress(); }
    static bool addressFromString(const QString& text, struct sockaddr_in* address) {
        return NetworkUtil::addressFromString(text, address);
    }
    static QString getIPAddressForHost(const QString& name) { return NetworkUtil::getIPAddressForHost(name); }
    static bool hostAvailable(const QString& name) { return NetworkUtil::hostAvailable(name); }
    static bool connectedToNetwork() { return NetworkUtil::connectedToNetwork(); }
};

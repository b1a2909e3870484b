#pragma once
// Synchronous HTTP for the control point (descriptions, icons, SOAP, SUBSCRIBE), over libcurl on the calling thread.
// Only http and https are fetched and redirects are not followed; every call has explicit time-outs and a cap on the
// body.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace upnp {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers; // sent as given, in order
    std::string body;
    long timeoutMs = 15000;
    long connectTimeoutMs = 5000;
    size_t maxBody = 8u << 20;
    bool followRedirects = false;
};

struct HttpResponse {
    long status = 0; // 0: no response (refused, unreachable, time-out, refused URL, body over the cap)
    std::string body;
    HttpHeaders headers;
    std::string error; // why status is 0
    // The value of the first header of that name, compared without case; empty when absent.
    std::string header(const std::string& name) const;
};

constexpr size_t kMaxDescriptionBytes = 4u << 20;
constexpr size_t kMaxIconBytes = 1u << 20;
constexpr size_t kMaxSoapReplyBytes = 32u << 20;

HttpResponse httpPerform(const HttpRequest& request);
// A GET with the description time-outs (5 s to connect, 15 s in all) and the given cap.
HttpResponse httpGet(const std::string& url, size_t maxBody = kMaxDescriptionBytes);

// True for an absolute http: or https: URL with a host.
bool isHttpUrl(const std::string& url);
// `relative` resolved against `base` (RFC 3986); empty when either is not a URL.
std::string resolveUrl(const std::string& base, const std::string& relative);
// Whether a URL read from a device's description may be used for that device, whose description was fetched from
// `location`. A device lives at the host its LOCATION names and nowhere else: the URL must be http or https and name
// the same host. Its port must be of the same family as the LOCATION's: the LOCATION's own port, or, when that port
// is unprivileged (1024 and above), any unprivileged port (devices serve control and icons beside their
// descriptions on ports of their own choosing, but never make us reach a system service of the host).
bool isDeviceURL(const std::string& location, const std::string& url);
// Whether the host and port of an http URL with a numeric host accept a TCP connection within the time (nothing is
// sent: the server sees a connection, no request).
bool addressAnswers(const std::string& url, int timeoutMs);

} // namespace upnp

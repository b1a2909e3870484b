#pragma once
// A small HTTP/1.1 message reader and writer for the web-share server: request header lines in, response headers
// out, and the pieces of a request a server reads (byte ranges, numbers, the request path).
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace http {

// A header line may hold this many bytes, its CR LF included.
constexpr qsizetype kMaxHeaderLine = 8192;
// Lines of one request (the request line and the header lines) before its empty line.
constexpr int kMaxHeaderLines = 100;

class Request {
public:
    // Adds one line without its CR LF. False when it is malformed (the request then gets 400).
    bool appendLine(const QByteArray& line);
    bool isHeaderComplete() const { return m_complete; }
    const QByteArray& method() const { return m_method; }
    const QByteArray& target() const { return m_target; }
    const QByteArray& version() const { return m_version; }
    // The value of the first header of that name (any case); empty when missing.
    QByteArray header(const QByteArray& name) const;
    bool hasHeader(const QByteArray& name) const;
    void clear();

private:
    bool m_haveRequestLine = false;
    bool m_complete = false;
    QByteArray m_method, m_target, m_version;
    QList<QPair<QByteArray, QByteArray>> m_headers;
};

// The standard reason phrase of a status code.
QByteArray reasonPhrase(int status);

class Response {
public:
    explicit Response(int status = 200) : m_status(status) {}
    int status() const { return m_status; }
    void setHeader(const QByteArray& name, const QByteArray& value);
    QByteArray header(const QByteArray& name) const;
    // "HTTP/1.1 <status> <reason>", the headers, an empty line.
    QByteArray serialize() const;

private:
    int m_status;
    QList<QPair<QByteArray, QByteArray>> m_headers;
};

struct ByteRange {
    uint64_t location = 0;
    uint64_t length = 0;
    bool operator==(const ByteRange&) const = default;
};

// A decimal unsigned 64-bit number with optional leading blanks; false without digits, with other text, or on
// overflow.
bool parseUInt64(const QByteArray& text, uint64_t& value);
// The ranges of a Range header for a body of contentLength bytes; nothing when the header does not hold (the whole
// body is then sent).
std::optional<std::vector<ByteRange>> parseRangeRequest(const QByteArray& header, uint64_t contentLength);
// The "Date" form: "Sun, 06 Nov 1994 08:49:37 GMT", in English whatever the locale.
QByteArray dateAsString(const QDateTime& time);
// The request target's path, percent escapes decoded, without query or fragment; nothing when it is not a valid
// UTF-8 path starting with "/" or holds a NUL.
std::optional<QString> decodedRequestPath(const QByteArray& target);
// The credentials of an "Authorization" header (Basic or Digest, RFC 2617).
struct HTTPAuthenticationRequest {
    bool isBasic = false;
    bool isDigest = false;
    // Basic
    QByteArray username; // also Digest's "username"
    QByteArray password;
    // Digest
    QByteArray realm, nonce, uri, qop, nc, cnonce, response;
};
// Nothing when the header is neither a well-formed Basic nor a Digest value.
std::optional<HTTPAuthenticationRequest> parseAuthorization(const QByteArray& header);

// Text safe inside HTML text and attribute values.
QString htmlEscape(const QString& text);
// One path segment for an href: everything but unreserved characters percent-encoded.
QByteArray hrefSegment(const QString& name);

} // namespace http

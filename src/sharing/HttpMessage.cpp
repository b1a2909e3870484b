/*
 * Turns request text into checked values and response values back into text. Request takes one
 * line at a time: the first non-empty line gives method, target and version, later ones become
 * headers, and an empty line completes it. The free functions interpret single pieces, such as a
 * Range or Authorization value, and report malformed input through a false result or an empty
 * optional. Response collects a status and headers and serializes only the head, so a body has to
 * be sent separately.
 */
#include "sharing/HttpMessage.h"

#include <QStringDecoder>
#include <cctype>
#include <cstring>

namespace http {

namespace {
bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    // strchr also finds the NUL that ends its string, so without the second test a NUL byte would
    // count as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}
} // namespace

bool Request::appendLine(const QByteArray& line) {
    // After the empty line nothing more is accepted; clear() has to run before the object can take
    // another request.
    if (m_complete) return false;
    if (!m_haveRequestLine) {
        if (line.isEmpty()) return true; // blank lines before a request are allowed
        // split keeps empty pieces, so two spaces in a row give four parts and the line is
        // refused.
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() != 3 || parts[0].isEmpty() || parts[1].isEmpty()) return false;
        for (char c : parts[0])
            if (!isTokenChar(c)) return false;
        const QByteArray& v = parts[2];
        // The size test comes first because it makes indexes 5 to 7 valid. Only the shape is
        // checked: HTTP/1.1 and HTTP/9.9 both pass.
        if (v.size() != 8 || !v.startsWith("HTTP/") || !std::isdigit(static_cast<unsigned char>(v[5])) || v[6] != '.' ||
            !std::isdigit(static_cast<unsigned char>(v[7])))
            return false;
        // The cast matters where char is signed: a byte of 0x80 or more would be negative and
        // wrongly fall under 0x20.
        for (char c : parts[1])
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
        // Nothing is stored until every check has passed, so a refused request line leaves the
        // object unchanged.
        m_method = parts[0];
        m_target = parts[1];
        m_version = v;
        m_haveRequestLine = true;
        return true;
    }
    if (line.isEmpty()) {
        m_complete = true;
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    // Refuses a missing colon as well as an empty name. A line starting with a blank, as in folded
    // headers, fails here or in the token test below.
    if (colon <= 0) return false;
    const QByteArray name = line.left(colon);
    for (char c : name)
        if (!isTokenChar(c)) return false;
    const QByteArray value = line.mid(colon + 1).trimmed();
    for (char c : value)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return false;
    // Repeated names are all kept in order of arrival; header() returns the first.
    m_headers.append({name, value});
    return true;
}

// A missing header and one with an empty value look the same here; hasHeader() tells them apart.
QByteArray Request::header(const QByteArray& name) const {
    for (const auto& h : m_headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return QByteArray();
}

bool Request::hasHeader(const QByteArray& name) const {
    for (const auto& h : m_headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

// Assigning a fresh object resets both state flags along with the text, so the next line is read
// as a request line again.
void Request::clear() {
    *this = Request();
}

QByteArray reasonPhrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Content Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    case 505:
        return "HTTP Version Not Supported";
    case 507:
        return "Insufficient Storage";
    default:
        return "Unknown";
    }
}

// Splits the value at its first space into scheme and rest. It only parses; no credential is
// compared with anything here.
std::optional<HTTPAuthenticationRequest> parseAuthorization(const QByteArray& header) {
    const QByteArray value = header.trimmed();
    const qsizetype space = value.indexOf(' ');
    if (space <= 0) return std::nullopt;
    const QByteArray scheme = value.left(space);
    const QByteArray rest = value.mid(space + 1).trimmed();
    HTTPAuthenticationRequest auth;
    if (scheme.compare("Basic", Qt::CaseInsensitive) == 0) {
        const auto decoded = QByteArray::fromBase64Encoding(rest, QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        // The first colon divides the pair, so "user:a:b" gives the name "user" and the password
        // "a:b".
        const qsizetype colon = decoded.decoded.indexOf(':');
        if (colon < 0) return std::nullopt;
        auth.isBasic = true;
        auth.username = decoded.decoded.left(colon);
        auth.password = decoded.decoded.mid(colon + 1);
        return auth;
    }
    if (scheme.compare("Digest", Qt::CaseInsensitive) != 0) return std::nullopt;
    // name=value pairs separated by commas; values plain tokens or quoted strings with backslash escapes.
    qsizetype i = 0;
    const qsizetype n = rest.size();
    while (i < n) {
        // Skipping commas together with blanks lets empty list elements such as "a=1,,b=2" pass.
        while (i < n && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == ','))
            ++i;
        if (i >= n) break;
        const qsizetype eq = rest.indexOf('=', i);
        if (eq < 0) return std::nullopt;
        const QByteArray name = rest.mid(i, eq - i).trimmed().toLower();
        i = eq + 1;
        while (i < n && rest[i] == ' ')
            ++i;
        QByteArray field;
        if (i < n && rest[i] == '"') {
            ++i;
            bool closed = false;
            while (i < n) {
                // A backslash takes the next byte literally, so an escaped quote does not end the
                // value. As the very last byte it is copied as it is, and the value then counts as
                // unclosed.
                if (rest[i] == '\\' && i + 1 < n) {
                    field += rest[i + 1];
                    i += 2;
                } else if (rest[i] == '"') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    field += rest[i++];
                }
            }
            if (!closed) return std::nullopt;
        } else {
            const qsizetype end = rest.indexOf(',', i);
            field = rest.mid(i, end < 0 ? n - i : end - i).trimmed();
            i = end < 0 ? n : end;
        }
        // Maps lower-cased names to the members they fill. Other names are parsed and dropped, and
        // a repeated name overwrites the earlier value.
        static const std::pair<const char*, QByteArray HTTPAuthenticationRequest::*> kFields[] = {
            {"username", &HTTPAuthenticationRequest::username}, {"realm", &HTTPAuthenticationRequest::realm},
            {"nonce", &HTTPAuthenticationRequest::nonce},       {"uri", &HTTPAuthenticationRequest::uri},
            {"qop", &HTTPAuthenticationRequest::qop},           {"nc", &HTTPAuthenticationRequest::nc},
            {"cnonce", &HTTPAuthenticationRequest::cnonce},     {"response", &HTTPAuthenticationRequest::response}};
        for (const auto& [key, member] : kFields)
            if (name == key) auth.*member = field;
    }
    // These four are required; realm, qop, nc and cnonce may be absent and then stay empty.
    if (auth.username.isEmpty() || auth.nonce.isEmpty() || auth.uri.isEmpty() || auth.response.isEmpty())
        return std::nullopt;
    auth.isDigest = true;
    return auth;
}

// Replaces the value in place, so a name occurs once whatever its case, and the first spelling and
// position remain.
void Response::setHeader(const QByteArray& name, const QByteArray& value) {
    for (auto& h : m_headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return;
        }
    }
    m_headers.append({name, value});
}

QByteArray Response::header(const QByteArray& name) const {
    for (const auto& h : m_headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return QByteArray();
}

QByteArray Response::serialize() const {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(m_status) + ' ' + reasonPhrase(m_status) + "\r\n";
    for (const auto& h : m_headers)
        out += h.first + ": " + h.second + "\r\n";
    out += "\r\n";
    return out;
}

// Writes value only on success, so a caller's earlier number survives a failure. Trailing blanks
// are refused.
bool parseUInt64(const QByteArray& text, uint64_t& value) {
    qsizetype i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (i == text.size()) return false;
    uint64_t v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v = 1844674407370955161 the digit 5 gives
        // the limit 1844674407370955161 and passes; the digit 6 gives 1844674407370955160 and
        // fails.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    value = v;
    return true;
}

// All or nothing: one bad item rejects the whole header. Ranges keep the header's order, and a
// body of zero bytes satisfies none.
std::optional<std::vector<ByteRange>> parseRangeRequest(const QByteArray& header, uint64_t n) {
    const qsizetype eq = header.indexOf('=');
    if (eq < 0) return std::nullopt;
    if (header.left(eq).trimmed().compare("bytes", Qt::CaseInsensitive) != 0) return std::nullopt;
    std::vector<ByteRange> ranges;
    for (const QByteArray& raw : header.mid(eq + 1).trimmed().split(',')) {
        const QByteArray item = raw.trimmed();
        const qsizetype dash = item.indexOf('-');
        uint64_t a = 0, b = 0;
        // An item without a dash means a single byte: "5" becomes {5, 1}.
        if (dash < 0) {
            if (!parseUInt64(item, a) || a >= n) return std::nullopt;
            ranges.push_back({a, 1});
            continue;
        }
        const QByteArray first = item.left(dash).trimmed();
        const QByteArray last = item.mid(dash + 1).trimmed();
        if (first.isEmpty() && last.isEmpty()) return std::nullopt;
        if (first.isEmpty()) {
            // A suffix counts from the end: "-500" of 2000 bytes becomes {1500, 500}. One longer
            // than the body is refused, not shortened.
            if (!parseUInt64(last, b) || b == 0 || b > n) return std::nullopt;
            ranges.push_back({n - b, b});
        } else if (last.isEmpty()) {
            if (!parseUInt64(first, a) || a >= n) return std::nullopt;
            ranges.push_back({a, n - a});
        } else {
            if (!parseUInt64(first, a) || !parseUInt64(last, b) || b < a || a >= n) return std::nullopt;
            // An end past the body is cut: "1900-5000" of 2000 bytes becomes {1900, 100}. This
            // also keeps the length sum below from overflowing.
            if (b >= n) b = n - 1;
            ranges.push_back({a, b - a + 1});
        }
    }
    if (ranges.empty()) return std::nullopt;
    for (size_t i = 0; i < ranges.size(); ++i)
        for (size_t j = i + 1; j < ranges.size(); ++j) {
            const ByteRange& x = ranges[i];
            const ByteRange& y = ranges[j];
            // Overlapping ranges are refused, touching ones are not: "0-99,100-199" passes because
            // 100 < 100 is false.
            if (x.location < y.location + y.length && y.location < x.location + x.length) return std::nullopt;
        }
    return ranges;
}

QByteArray dateAsString(const QDateTime& time) {
    static const char* days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const QDateTime utc = time.toUTC();
    const QDate d = utc.date();
    const QTime t = utc.time();
    // Qt numbers weekdays from Monday = 1 and months from 1, hence the minus one for both tables.
    return QString::asprintf("%s, %02d %s %04d %02d:%02d:%02d GMT", days[d.dayOfWeek() - 1], d.day(),
                             months[d.month() - 1], d.year(), t.hour(), t.minute(), t.second())
        .toLatin1();
}

std::optional<QString> decodedRequestPath(const QByteArray& target) {
    QByteArray path = target;
    if (path.startsWith("http://") || path.startsWith("https://")) {
        const qsizetype slash = path.indexOf('/', path.indexOf("//") + 2);
        path = slash < 0 ? QByteArray("/") : path.mid(slash);
    }
    const qsizetype cut = path.indexOf('?');
    if (cut >= 0) path.truncate(cut);
    const qsizetype hash = path.indexOf('#');
    if (hash >= 0) path.truncate(hash);
    if (!path.startsWith('/')) return std::nullopt;
    // Decoding follows the cuts above, so an encoded "%3F" or "%23" stays part of a file name.
    const QByteArray decoded = QByteArray::fromPercentEncoding(path);
    if (decoded.contains('\0')) return std::nullopt;
    // Stateless makes a UTF-8 sequence cut off at the end count as an error instead of being kept
    // for another call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(decoded);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QString htmlEscape(const QString& text) {
    // toHtmlEscaped leaves the apostrophe alone. It is replaced afterwards, as the "&" of its
    // entity would otherwise be escaped too.
    return text.toHtmlEscaped().replace(u'\'', QLatin1String("&#39;"));
}

QByteArray hrefSegment(const QString& name) {
    // A slash is encoded as well, so a name can't split into two segments.
    return name.toUtf8().toPercentEncoding();
}

} // namespace http

/*
 * Converts text to and from XML-escaped form and between clock texts and seconds. The functions
 * share no state and report no errors: malformed references stay in the text as they are, and a
 * time without three parts reads as 0.
 */
#include "shell/StringExtensions.h"

#include <QStringList>
#include <climits>
#include <cstdlib>

QString XMLEscape(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 8);
    for (QChar c : text) {
        switch (c.unicode()) {
        case '&':
            out += QLatin1String("&amp;");
            break;
        case '"':
            out += QLatin1String("&quot;");
            break;
        case '\'':
            out += QLatin1String("&#x27;");
            break;
        case '>':
            out += QLatin1String("&gt;");
            break;
        case '<':
            out += QLatin1String("&lt;");
            break;
        // Line breaks are written as references because an XML parser turns raw ones inside
        // attribute values into spaces.
        case '\n':
            out += QLatin1String("&#10;");
            break;
        case '\r':
            out += QLatin1String("&#13;");
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

// The code point of a numeric reference body ("#10", "#x27"), or -1.
long numericReference(QStringView body) {
    if (body.size() < 2 || body.at(0) != u'#') return -1;
    bool hex = body.at(1) == u'x' || body.at(1) == u'X';
    QStringView digits = body.mid(hex ? 2 : 1);
    // Rejects "#" or "#x" without digits, and overlong numbers before any arithmetic is done.
    if (digits.isEmpty() || digits.size() > 8) return -1;
    long value = 0;
    for (QChar c : digits) {
        int d;
        if (c >= u'0' && c <= u'9')
            d = c.unicode() - '0';
        else if (hex && c >= u'a' && c <= u'f')
            d = c.unicode() - 'a' + 10;
        else if (hex && c >= u'A' && c <= u'F')
            d = c.unicode() - 'A' + 10;
        else
            return -1;
        // Accumulates digit by digit: "#x27" gives 2, then 2 * 16 + 7 = 39, the apostrophe.
        value = value * (hex ? 16 : 10) + d;
    }
    // Zero, surrogates and values past the end of Unicode are not characters, so such references
    // stay undecoded.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return -1;
    return value;
}

} // namespace

QString XMLUnEscape(const QString& text) {
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != u'&') {
            out += c;
            continue;
        }
        const qsizetype semi = text.indexOf(u';', i + 1);
        // With no semicolon near enough, the ampersand is ordinary text. The limit allows at most
        // 11 characters between the two.
        if (semi < 0 || semi - i > 12) {
            out += c;
            continue;
        }
        const QStringView body = QStringView(text).mid(i + 1, semi - i - 1);
        QString decoded;
        if (body == u"amp")
            decoded = QStringLiteral("&");
        else if (body == u"lt")
            decoded = QStringLiteral("<");
        else if (body == u"gt")
            decoded = QStringLiteral(">");
        else if (body == u"quot")
            decoded = QStringLiteral("\"");
        else if (body == u"apos")
            decoded = QStringLiteral("'");
        else if (long cp = numericReference(body); cp > 0) {
            const char32_t code = static_cast<char32_t>(cp);
            decoded = (cp == 0x92 || cp == 0x96) ? QStringLiteral("'") : QString::fromUcs4(&code, 1);
        }
        // Only the ampersand is copied, and scanning resumes right after it, so a reference
        // starting inside the rejected stretch is still found: "&&amp;" becomes "&&".
        if (decoded.isEmpty()) {
            out += c;
            continue;
        }
        out += decoded;
        // Jumps to the semicolon, and the loop's increment then passes it. Decoded output is never
        // scanned again.
        i = semi;
    }
    return out;
}

int32_t HMS2Seconds(const QString& text) {
    const QStringList parts = text.split(u':');
    if (parts.size() != 3) return 0;
    auto leadingInt = [](const QString& part) -> int32_t {
        // Like reading an integer with strtol: spaces, a sign, then digits up to the first other character.
        const QByteArray bytes = part.toUtf8();
        const long v = std::strtol(bytes.constData(), nullptr, 10);
        // Where long is wider than 32 bits, huge numbers are clamped here instead of being cut to
        // their low bits.
        return static_cast<int32_t>(v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : v);
    };
    // Summed in 64 bits, since a large hour count times 3600 exceeds 32. "1:02:03.5" gives 3600 +
    // 120 + 3 = 3723.
    const int64_t total =
        int64_t(leadingInt(parts[0])) * 3600 + int64_t(leadingInt(parts[1])) * 60 + leadingInt(parts[2]);
    return static_cast<int32_t>(total);
}

QString Seconds2HMS(int seconds) {
    if (seconds <= 0) return QStringLiteral("00:00:00");
    // Minutes and seconds wrap at 60 and hours grow freely: 3723 gives "01:02:03", 360000 gives
    // "100:00:00".
    return QString::asprintf("%.2d:%.2d:%.2d", seconds / 3600, (seconds / 60) % 60, seconds % 60);
}

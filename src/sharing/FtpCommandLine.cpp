/*
 * Turns raw control-channel bytes into text, words and checked numbers, and turns listing text
 * back into bytes for the client. A line goes through decodeLine and then splitWords;
 * fileNameFromArgs joins the words into a name again, while the argument parsers read a port or an
 * offset. Those parsers share parseNumber, so a malformed or out-of-range field comes back as an
 * empty optional, not as a wrong number. No state is kept between calls.
 */
#include "sharing/FtpCommandLine.h"

#include "platform/foundation/Iconv.h"

#include <QStringDecoder>

namespace ftp {

namespace {
// An empty charset counts as UTF-8; case and hyphens do not matter, so "utf-8" and "UTF8" both
// match.
bool isUtf8(const std::string& charset) {
    QString c = QString::fromStdString(charset).toUpper();
    c.remove(u'-');
    return c.isEmpty() || c == QLatin1String("UTF8");
}

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end of the bytes an error instead of holding it
    // back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

bool isLineEnd(QChar c) {
    return c == u'\r' || c == u'\n' || c == QChar(0x85) || c == QChar(0x2028) || c == QChar(0x2029) || c == u'\v' ||
           c == u'\f';
}

std::optional<uint64_t> parseNumber(const QString& text, uint64_t max) {
    if (text.isEmpty() || text.size() > 20) return std::nullopt;
    uint64_t v = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        const uint64_t digit = c.unicode() - u'0';
        // Tests for overflow before multiplying. With max 255 and v 25, digit 5 passes (250 / 10 =
        // 25) and digit 6 fails (249 / 10 = 24). The callers pass a max of at least 255, so max -
        // digit cannot wrap.
        if (v > (max - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

std::optional<uint16_t> portFrom(const QString& high, const QString& low) {
    const auto h = parseNumber(high.trimmed(), 255);
    const auto l = parseNumber(low.trimmed(), 255);
    if (!h || !l) return std::nullopt;
    // High byte first: 195 and 80 give 195 * 256 + 80 = 50000.
    const uint16_t port = static_cast<uint16_t>(*h * 256 + *l);
    if (port == 0) return std::nullopt;
    return port;
}
} // namespace

std::optional<QString> decodeLine(const QByteArray& given, const std::string& charset) {
    // Telnet commands a client sends ahead of an urgent command (IAC IP, IAC DM before ABOR) are not text.
    QByteArray line = given;
    while (line.size() >= 2 && static_cast<unsigned char>(line[0]) == 0xFF &&
           (static_cast<unsigned char>(line[1]) == 0xF4 || static_cast<unsigned char>(line[1]) == 0xF2))
        line.remove(0, 2);
    std::optional<QString> text;
    if (isUtf8(charset)) {
        text = strictUtf8(line);
    } else {
        std::string utf8;
        if (platform::convertText("UTF-8", charset, line.toStdString(), utf8)) text = QString::fromStdString(utf8);
        // Bytes that the charset cannot convert get a second try as UTF-8.
        if (!text) text = strictUtf8(line);
    }
    if (!text) return std::nullopt;
    qsizetype from = 0, to = text->size();
    while (from < to && isLineEnd(text->at(from)))
        ++from;
    while (to > from && isLineEnd(text->at(to - 1)))
        --to;
    return text->mid(from, to - from);
}

QStringList splitWords(const QString& line) {
    return line.split(u' ');
}

QString fileNameFromArgs(const QStringList& words, bool skipOption) {
    QString text;
    for (qsizetype i = 1; i < words.size(); ++i) {
        const QString& w = words[i];
        if (skipOption && i == 1 && w.size() > 1 && w.startsWith(u'-')) continue;
        // Empty words restore inner blanks: "a", "", "b" give "a" and "b" with two blanks between.
        // Blanks before the name vanish, because text is still empty there.
        text = text.isEmpty() ? w : text + u' ' + w;
    }
    return text;
}

std::optional<uint16_t> parsePortArgument(const QString& argument) {
    const QStringList f = argument.split(u',');
    if (f.size() != 6) return std::nullopt;
    // The address numbers must be valid although just the port is returned.
    for (int i = 0; i < 4; ++i)
        if (!parseNumber(f[i].trimmed(), 255)) return std::nullopt;
    return portFrom(f[4], f[5]);
}

std::optional<uint16_t> parseEprtArgument(const QString& argument) {
    if (argument.size() < 2) return std::nullopt;
    const QChar delim = argument[0];
    if (delim.unicode() < 33 || delim.unicode() > 126) return std::nullopt;
    const QStringList f = argument.split(delim);
    // "", af, address, port, ""
    if (f.size() != 5 || !f[0].isEmpty() || !f[4].isEmpty()) return std::nullopt;
    if (f[1] != QLatin1String("1") && f[1] != QLatin1String("2")) return std::nullopt;
    const auto port = parseNumber(f[3], 65535);
    if (!port || *port == 0) return std::nullopt;
    return static_cast<uint16_t>(*port);
}

std::optional<uint16_t> parseLprtArgument(const QString& argument) {
    const QStringList f = argument.split(u',');
    if (f.size() < 3) return std::nullopt;
    const auto hal = parseNumber(f[1].trimmed(), 255);
    if (!hal || (*hal != 4 && *hal != 16)) return std::nullopt;
    // With hal 4 the port length sits at index 6 and nine fields are needed:
    // "4,4,10,0,0,2,2,195,80" gives port 50000.
    const qsizetype palIndex = 2 + static_cast<qsizetype>(*hal);
    if (f.size() != palIndex + 3) return std::nullopt;
    for (qsizetype i = 0; i < palIndex; ++i)
        if (!parseNumber(f[i].trimmed(), 255)) return std::nullopt;
    const auto pal = parseNumber(f[palIndex].trimmed(), 255);
    if (!pal || *pal != 2) return std::nullopt;
    return portFrom(f[palIndex + 1], f[palIndex + 2]);
}

std::optional<uint64_t> parseRestArgument(const QString& argument) {
    // The limit keeps later casts of the offset to qint64 from turning negative.
    return parseNumber(argument, static_cast<uint64_t>(INT64_MAX));
}

QByteArray encodeLossy(const QString& text, const std::string& charset) {
    if (isUtf8(charset)) return text.toUtf8();
    std::string out;
    const std::string whole = text.toStdString();
    if (platform::convertText(charset, "UTF-8", whole, out)) return QByteArray::fromStdString(out);
    QByteArray bytes;
    platform::Iconv conv(charset, "UTF-8");
    if (!conv.isValid()) return text.toUtf8();
    for (qsizetype i = 0; i < text.size();) {
        // A surrogate pair is converted as one character, so it costs one "?" and is never split
        // into two invalid halves.
        const qsizetype len = text[i].isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const std::string one = text.mid(i, len).toStdString();
        std::string enc;
        if (conv.convert(one, enc))
            bytes += QByteArray::fromStdString(enc);
        else
            bytes += '?';
        i += len;
    }
    return bytes;
}

} // namespace ftp

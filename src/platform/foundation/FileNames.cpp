/*
 * Turns file name bytes into UTF-16 text and back without losing bytes that are not UTF-8.
 * Decoding walks the input one sequence at a time and stores each byte it cannot decode as a
 * single escape unit. Encoding looks for those units, converts the text between them as UTF-8 and
 * puts the raw byte back. Both directions and the display form depend on one rule: a unit in the
 * escape range counts as an escape only when no high surrogate stands before it.
 */
#include "platform/foundation/FileNames.h"

namespace platform {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;

// Bytes below 0x80 always decode as ASCII, so escapes start at 0x80 + 0xDC00.
bool isEscape(char16_t c) {
    return c >= 0xDC80 && c <= 0xDCFF;
}

// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0 when it is not one.
int sequenceLength(const unsigned char* p, qsizetype n, char32_t& cp) {
    // Needs n >= 1, since the lead byte is read before any length check. On a 0 result cp may hold
    // a partial value.
    const unsigned char b = p[0];
    int len;
    char32_t min;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        len = 2, min = 0x80, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, min = 0x800, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, min = 0x10000, cp = b & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (int i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // E2 82 AC goes 0x02, 0x82, 0x20AC.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, encoded surrogates and code points past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return len;
}

} // namespace

QString fileNameText(const QByteArray& bytes) {
    QString out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        char32_t cp = 0;
        const int len = sequenceLength(p + i, n - i, cp);
        if (len == 0) {
            // Only this one byte is escaped and decoding resumes at the next, so E2 41 becomes
            // U+DCE2 followed by "A".
            out.append(QChar(char16_t(kEscapeBase + p[i])));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out.append(QChar(QChar::highSurrogate(cp)));
            out.append(QChar(QChar::lowSurrogate(cp)));
        } else {
            out.append(QChar(char16_t(cp)));
        }
        i += len;
    }
    return out;
}

QString fileNameText(const char* bytes) {
    return bytes ? fileNameText(QByteArray(bytes)) : QString();
}

QByteArray fileNameBytes(const QString& text) {
    if (!hasEscapedBytes(text)) return text.toUtf8();
    QByteArray out;
    out.reserve(text.size() * 2);
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        // A low surrogate that completes a pair is a letter, not an escape.
        const bool paired = i > 0 && QChar::isHighSurrogate(text.at(i - 1).unicode());
        if (!isEscape(c) || paired) continue;
        // Whole runs are converted, which keeps surrogate pairs together. "caf", U+DCE9, ".txt"
        // gives "caf", the byte E9, then ".txt".
        out += QStringView(text).mid(runStart, i - runStart).toUtf8();
        out += char(c - kEscapeBase);
        runStart = i + 1;
    }
    out += QStringView(text).mid(runStart).toUtf8();
    return out;
}

// The pair check matters for letters such as U+1F480, stored as D83D DC80, whose second half lies
// in the escape range.
bool hasEscapedBytes(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (isEscape(c) && !(i > 0 && QChar::isHighSurrogate(text.at(i - 1).unicode()))) return true;
    }
    return false;
}

// For showing only: a replaced byte is an ordinary character afterwards, so fileNameBytes can't
// restore it.
QString displayFileName(const QString& text) {
    if (!hasEscapedBytes(text)) return text;
    QString out = text;
    for (qsizetype i = 0; i < out.size(); ++i) {
        const char16_t c = out.at(i).unicode();
        if (!isEscape(c) || (i > 0 && QChar::isHighSurrogate(text.at(i - 1).unicode()))) continue;
        const unsigned byte = c - kEscapeBase;
        out[i] = byte >= 0xA0 ? QChar(char16_t(byte)) : QChar(QChar::ReplacementCharacter);
    }
    return out;
}

} // namespace platform

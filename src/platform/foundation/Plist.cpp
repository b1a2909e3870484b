/*
 * Turns property-list bytes into QVariant trees and back. Reading goes from readPlist through
 * plistFromData, which picks one of two recursive readers by the leading bytes; writing goes from
 * writePlist through plistToXml and fromVariant, which builds a libplist tree. An invalid QVariant
 * is the one failure signal in both readers, and it travels up through each container, so a
 * damaged list is refused whole and never returned in part. The readers point into the caller's
 * bytes, which must outlive them, but the values they return own their data.
 */
#include "platform/foundation/Plist.h"

#include "platform/foundation/AtomicFile.h"

#include <QDateTime>
#include <QTimeZone>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <plist/plist.h>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace platform {
namespace {

// Property-list dates count seconds from 2001-01-01 00:00:00 UTC.
const qint64 kPlistEpoch = 978307200;

// Reading is our own: the library's getters assert on text holding U+0000, and these files come from outside
// (another install, a restore, a copy over the sharing servers). Every length and offset is checked before use, a
// string or key holding U+0000 makes the whole list unreadable, and nesting and shared references are bounded.

const int kMaxDepth = 64;              // arrays and dictionaries inside each other
// The 100000th value is still accepted. The binary reader counts dictionary keys too, as they are
// objects there; the XML reader counts only values.
const qint64 kMaxNodes = 100000;       // values built in all, so shared references cannot multiply the work
const qint64 kMaxReadBytes = 16 << 20; // a lock list or token store is a few KiB
// Dates are written as 32-bit seconds from the plist epoch.
const double kMinDateSeconds = -2147483648.0, kMaxDateSeconds = 2147483647.0;

// The XML form. A small reader of our own rather than a general XML parser: property lists written elsewhere carry
// control characters and U+FFFF in their text as they are, which XML 1.0 forbids but the format has always allowed.
// No DTD subset is read, only the five predefined entities and character references are known, and U+0000 in any
// form makes the list unreadable.
class XmlReader {
public:
    // Both pointers refer to the caller's string, and m_p only moves forward. Methods that fail
    // may leave it part way through a construct, so after a failure the reader cannot be used to
    // try something else.
    explicit XmlReader(const std::string& bytes) : m_p(bytes.data()), m_end(bytes.data() + bytes.size()) {}

    QVariant read() {
        if (startsWith("\xEF\xBB\xBF")) m_p += 3; // a byte-order mark some editors put in front
        Tag tag;
        // Only this first call allows a doctype; anywhere later it reaches readTag as an ordinary
        // tag and is refused by its name.
        if (!skipMisc(true) || !readTag(tag) || tag.closing) return {};
        QVariant v;
        if (tag.name == "plist") {
            // The wrapper holds exactly one value.
            Tag inner, close;
            if (tag.empty || !skipMisc(false) || !readTag(inner) || inner.closing) return {};
            v = value(inner, 0);
            if (!v.isValid() || !skipMisc(false) || !readTag(close) || !close.closing || close.name != "plist")
                return {};
        } else {
            // A bare value without the plist wrapper is accepted as well.
            v = value(tag, 0);
        }
        // Only white space, comments and processing instructions may follow the value; any other
        // byte left over makes the whole list unreadable.
        if (!v.isValid() || !skipMisc(false) || m_p != m_end) return {};
        return v;
    }

private:
    struct Tag {
        // A view into the input, not a copy, so it stays usable after the reader has moved on, as
        // text and nextChild need when they compare an end tag with its start tag.
        std::string_view name;
        bool closing = false;
        bool empty = false; // <name/>
    };

    bool startsWith(const char* text) const {
        const size_t n = std::strlen(text);
        // The length is compared first, so memcmp cannot run past the end of the input.
        return static_cast<size_t>(m_end - m_p) >= n && std::memcmp(m_p, text, n) == 0;
    }

    // Moves past `marker`; false when it does not occur.
    bool skipPast(const char* marker) {
        const size_t n = std::strlen(marker);
        for (const char* q = m_p; static_cast<size_t>(m_end - q) >= n; ++q) {
            if (std::memcmp(q, marker, n) == 0) {
                m_p = q + n;
                return true;
            }
        }
        return false;
    }

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // White space, comments, processing instructions and (at the top) the doctype line.
    bool skipMisc(bool prolog) {
        // Loops because these items may follow each other in any order and number. True means that
        // something else, or the end of the input, comes next; false means an item was not closed.
        for (;;) {
            while (m_p < m_end && isSpace(*m_p))
                ++m_p;
            if (startsWith("<?")) {
                if (!skipPast("?>")) return false;
            } else if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (prolog && startsWith("<!DOCTYPE")) {
                while (m_p < m_end && *m_p != '>') {
                    if (*m_p == '[') return false; // declarations of its own
                    ++m_p;
                }
                if (m_p == m_end) return false;
                ++m_p;
            } else {
                return true;
            }
        }
    }

    // A start or end tag at the current place; attributes are passed over.
    bool readTag(Tag& tag) {
        if (m_p >= m_end || *m_p != '<') return false;
        ++m_p;
        tag = Tag();
        if (m_p < m_end && *m_p == '/') {
            tag.closing = true;
            ++m_p;
        }
        const char* name = m_p;
        // Stopping at '/' gives "true" as the name for both <true/> and <true />.
        while (m_p < m_end && !isSpace(*m_p) && *m_p != '>' && *m_p != '/')
            ++m_p;
        tag.name = std::string_view(name, static_cast<size_t>(m_p - name));
        if (tag.name.empty()) return false;
        // Inside a quoted attribute value '>' and '/' are plain text, so version="a>b" does not
        // end the tag early.
        char quote = 0;
        for (; m_p < m_end; ++m_p) {
            if (quote) {
                if (*m_p == quote) quote = 0;
            } else if (*m_p == '"' || *m_p == '\'') {
                quote = *m_p;
            } else if (*m_p == '>') {
                // The byte before '>' decides: <array/> is empty, <array> is not. The look back
                // stays inside the tag, since a name of at least one byte was read before.
                tag.empty = !tag.closing && m_p[-1] == '/';
                ++m_p;
                return true;
            } else if (*m_p == '<' || (tag.closing && !isSpace(*m_p))) {
                // A '<' outside quotes means the tag was never closed, and an end tag may hold
                // nothing but white space after its name.
                return false;
            }
        }
        return false;
    }

    // Writes one code point as one to four UTF-8 bytes. For example U+00E9 takes the second
    // branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9. The caller has already refused surrogates and
    // values above 0x10FFFF.
    static void appendUtf8(std::string& out, uint32_t c) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // Decodes the reference at m_p and appends it to out. A '&' that starts no known reference is
    // an error, not literal text. As an example, "&#x41;" runs c through 4 and 4 * 16 + 1 = 65 and
    // appends "A".
    bool entity(std::string& out) {
        static const struct {
            const char* name;
            char c;
        } named[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto& e : named) {
            if (startsWith(e.name)) {
                out += e.c;
                m_p += std::strlen(e.name);
                return true;
            }
        }
        if (!startsWith("&#")) return false;
        m_p += 2;
        const bool hex = m_p < m_end && *m_p == 'x';
        if (hex) ++m_p;
        uint32_t c = 0;
        int digits = 0;
        for (; m_p < m_end && *m_p != ';'; ++m_p, ++digits) {
            const char d = *m_p;
            int v;
            if (d >= '0' && d <= '9')
                v = d - '0';
            else if (hex && d >= 'a' && d <= 'f')
                v = d - 'a' + 10;
            else if (hex && d >= 'A' && d <= 'F')
                v = d - 'A' + 10;
            else
                return false;
            c = c * (hex ? 16 : 10) + static_cast<uint32_t>(v);
            // Tested after each digit, so c stays small enough that the next multiplication cannot
            // overflow 32 bits, however many digits follow.
            if (c > 0x10FFFF) return false;
        }
        // Refuses a reference without its ';', one without digits, U+0000, and the surrogate
        // range, which has no valid UTF-8 form.
        if (m_p == m_end || digits == 0 || c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return false;
        ++m_p;
        appendUtf8(out, c);
        return true;
    }

    // The text of a leaf element up to its end tag; false when it holds elements or a U+0000.
    bool text(const Tag& tag, QString& out) {
        out.clear();
        if (tag.empty) return true;
        // Bytes are collected first and decoded once at the end tag, so text split by comments,
        // references or CDATA sections joins up before the UTF-8 conversion.
        std::string raw;
        for (;;) {
            if (m_p >= m_end) return false;
            const char c = *m_p;
            if (c == '\0') return false;
            if (c == '&') {
                if (!entity(raw)) return false;
            } else if (c != '<') {
                raw += c;
                ++m_p;
            } else if (startsWith("<![CDATA[")) {
                m_p += 9;
                const char* from = m_p;
                if (!skipPast("]]>")) return false;
                // skipPast has left m_p behind the three bytes of "]]>", so the content ends at
                // m_p - 3. It is taken as it stands, without decoding references.
                raw.append(from, static_cast<size_t>(m_p - 3 - from));
                if (std::memchr(from, 0, static_cast<size_t>(m_p - 3 - from))) return false;
            } else if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else {
                Tag close;
                // A start tag here means a child element inside a leaf, which is refused, as is an
                // end tag of another name.
                if (!readTag(close) || !close.closing || close.name != tag.name) return false;
                out = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size()));
                return true;
            }
        }
    }

    // The end tag of a container, or the start tag of its next child.
    bool nextChild(const Tag& container, Tag& child, bool& done) {
        // Loose text between children fails here, because readTag insists on '<'.
        if (!skipMisc(false) || !readTag(child)) return false;
        done = child.closing;
        return !done || child.name == container.name;
    }

    // Builds the value whose start tag has just been read, consuming everything up to and
    // including its end tag. The top value has depth 0 and containers pass depth + 1 to their
    // children, so depth 64 is the last one accepted.
    QVariant value(const Tag& tag, int depth) {
        if (tag.closing || depth > kMaxDepth || ++m_nodes > kMaxNodes) return {};
        const std::string_view name = tag.name;
        QString t;
        if (name == "string") return text(tag, t) ? QVariant(t) : QVariant();
        if (name == "integer") {
            if (!text(tag, t)) return {};
            bool ok = false;
            const qlonglong v = t.trimmed().toLongLong(&ok);
            if (ok) return QVariant(v);
            // Numbers above the signed range keep their 64 bits: 18446744073709551615 fails the
            // first conversion, passes this one and is returned as -1.
            const qulonglong u = t.trimmed().toULongLong(&ok);
            return ok ? QVariant(static_cast<qlonglong>(u)) : QVariant();
        }
        if (name == "real") {
            if (!text(tag, t)) return {};
            bool ok = false;
            const double d = t.trimmed().toDouble(&ok);
            return ok ? QVariant(d) : QVariant();
        }
        if (name == "true" || name == "false") {
            // Both <true/> and <true></true> pass, while any text inside makes the value invalid.
            if (!text(tag, t) || !t.trimmed().isEmpty()) return {};
            return QVariant(name == "true");
        }
        if (name == "data") {
            if (!text(tag, t)) return {};
            QByteArray b64 = t.toLatin1();
            // Encoded data is usually wrapped over several indented lines, and the strict decoder
            // below would stop at the first blank or line break.
            b64.replace(' ', "").replace('\t', "").replace('\n', "").replace('\r', "");
            auto decoded = QByteArray::fromBase64Encoding(b64, QByteArray::AbortOnBase64DecodingErrors);
            return decoded ? QVariant(*decoded) : QVariant();
        }
        if (name == "date") {
            if (!text(tag, t)) return {};
            QDateTime d = QDateTime::fromString(t.trimmed(), Qt::ISODate);
            const qint64 seconds = d.isValid() ? d.toSecsSinceEpoch() - kPlistEpoch : 0;
            // Both limits are exclusive. For example 2001-01-02T00:00:00Z gives 86400 seconds and
            // passes; an unparsable date is caught by isValid, its 0 being only a filler.
            if (!d.isValid() || seconds <= kMinDateSeconds || seconds >= kMaxDateSeconds) return {};
            return QVariant(d.toUTC());
        }
        if (name == "array") {
            QVariantList list;
            if (tag.empty) return QVariant(list);
            for (;;) {
                Tag child;
                bool done = false;
                if (!nextChild(tag, child, done)) return {};
                if (done) return QVariant(list);
                QVariant v = value(child, depth + 1);
                if (!v.isValid()) return {};
                list << v;
            }
        }
        if (name == "dict") {
            QVariantMap map;
            if (tag.empty) return QVariant(map);
            for (;;) {
                Tag keyTag, valueTag;
                bool done = false;
                if (!nextChild(tag, keyTag, done)) return {};
                if (done) return QVariant(map);
                QString key;
                if (keyTag.name != "key" || !text(keyTag, key)) return {};
                // The end of the dictionary straight after a key means the key has no value, so
                // the list is refused.
                if (!nextChild(tag, valueTag, done) || done) return {};
                QVariant v = value(valueTag, depth + 1);
                if (!v.isValid()) return {};
                // A repeated key replaces the earlier value. The map sorts by key, so the order in
                // the file is not kept.
                map.insert(key, v);
            }
        }
        return {};
    }

    const char* m_p;
    const char* m_end;
    qint64 m_nodes = 0;
};

// The binary form: "bplist00", the objects, an offset table, and a 32-byte trailer at the end.
class BinaryReader {
public:
    explicit BinaryReader(const std::string& bytes)
        : m_data(reinterpret_cast<const uint8_t*>(bytes.data())), m_size(bytes.size()) {}

    QVariant read() {
        // Eight header bytes and the 32-byte trailer are the least a list can have; the check also
        // keeps the trailer pointer below inside the buffer.
        if (m_size < 8 + 32 || std::memcmp(m_data, "bplist00", 8) != 0) return {};
        const uint8_t* trailer = m_data + m_size - 32;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        m_count = be(trailer + 8, 8);
        const uint64_t top = be(trailer + 16, 8);
        m_tableAt = be(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8) return {};
        const uint64_t end = m_size - 32;
        if (m_count == 0 || top >= m_count || m_tableAt < 8 || m_tableAt > end) return {};
        // Dividing instead of multiplying avoids overflow with a huge count. It proves that the
        // entire offset table lies before the trailer, which object relies on when it reads an
        // entry unchecked, and it bounds the size of m_visiting by that of the file.
        if (m_count > (end - m_tableAt) / m_offsetSize) return {};
        m_visiting.assign(m_count, false);
        return object(top, 0);
    }

private:
    // Reads n bytes as a big-endian number, so 01 02 gives 258. Callers keep n at 8 or less, since
    // higher bytes would be shifted out.
    static uint64_t be(const uint8_t* p, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i)
            v = v << 8 | p[i];
        return v;
    }

    // n bytes at offset, or nullptr when they are not all inside the object area.
    const uint8_t* at(uint64_t offset, uint64_t n) const {
        // The object area runs from the end of the header to the offset table. Comparing n with
        // the space left, rather than adding it to offset, keeps a huge n from wrapping round.
        // Zero bytes right at the table are allowed, as an empty string may end there.
        if (offset < 8 || offset > m_tableAt || n > m_tableAt - offset) return nullptr;
        return m_data + offset;
    }

    // The element count after a marker: the low nibble, or an integer object after it when the nibble is 0xF.
    bool count(uint64_t& offset, uint8_t nibble, uint64_t& n) const {
        n = nibble;
        if (nibble != 0x0F) return true;
        const uint8_t* m = at(offset, 1);
        // The extra count must itself be an integer object of 1, 2, 4 or 8 bytes. After marker 5F,
        // for example, the bytes 10 14 mean width 1 and a count of 20, and offset moves on by 2 to
        // the text.
        if (!m || (*m & 0xF0) != 0x10 || (*m & 0x0F) > 3) return false;
        const uint64_t width = 1u << (*m & 0x0F);
        const uint8_t* p = at(offset + 1, width);
        if (!p) return false;
        n = be(p, width);
        offset += 1 + width;
        return true;
    }

    // Builds object number ref by looking up its offset in the table and decoding the marker byte
    // there: the high nibble is the type, the low one a size or count. Shared objects are built
    // anew for each reference, so each use counts towards kMaxNodes.
    QVariant object(uint64_t ref, int depth) {
        if (ref >= m_count || depth > kMaxDepth || ++m_nodes > kMaxNodes || m_visiting[ref]) return {};
        const uint8_t* entry = m_data + m_tableAt + ref * m_offsetSize;
        uint64_t offset = be(entry, m_offsetSize);
        const uint8_t* marker = at(offset, 1);
        if (!marker) return {};
        const uint8_t type = *marker >> 4, nibble = *marker & 0x0F;
        ++offset;
        switch (type) {
        case 0x0:
            if (nibble == 0x8 || nibble == 0x9) return QVariant(nibble == 0x9);
            return {};
        case 0x1: {
            if (nibble > 4) return {};
            const uint64_t width = 1u << nibble;
            const uint8_t* p = at(offset, width);
            // Widths below 8 are zero-extended, so a one-byte FF is 255, while eight bytes of FF
            // are -1.
            if (!p) return {};
            // 16-byte integers keep their low 64 bits; 8-byte ones are signed.
            return QVariant(static_cast<qlonglong>(width > 8 ? be(p + 8, 8) : be(p, width)));
        }
        case 0x2:
        case 0x3: {
            if ((type == 0x2 && nibble != 2 && nibble != 3) || (type == 0x3 && *marker != 0x33)) return {};
            const uint64_t width = type == 0x3 ? 8 : 1u << nibble;
            const uint8_t* p = at(offset, width);
            if (!p) return {};
            double d;
            if (width == 4) {
                // The bits are assembled as an integer and then copied into the floating-point
                // variable, which works for any host byte order and alignment.
                const uint32_t bits = static_cast<uint32_t>(be(p, 4));
                float f;
                std::memcpy(&f, &bits, 4);
                d = f;
            } else {
                const uint64_t bits = be(p, 8);
                std::memcpy(&d, &bits, 8);
            }
            if (type == 0x2) return QVariant(d);
            // Dates count seconds from 2001-01-01 00:00:00 UTC; only those that the writer can store again.
            if (!std::isfinite(d) || d <= kMinDateSeconds || d >= kMaxDateSeconds) return {};
            return QVariant(
                QDateTime::fromMSecsSinceEpoch(kPlistEpoch * 1000 + static_cast<qint64>(d * 1000.0), QTimeZone::utc()));
        }
        case 0x4:
        case 0x5:
        case 0x6: {
            uint64_t n = 0;
            if (!count(offset, nibble, n)) return {};
            // n counts 16-bit units here, so this keeps n * 2 from overflowing before at checks
            // it.
            if (type == 0x6 && n > (UINT64_MAX / 2)) return {};
            const uint8_t* p = at(offset, type == 0x6 ? n * 2 : n);
            if (!p) return {};
            if (type == 0x4) return QVariant(QByteArray(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n)));
            QString s;
            if (type == 0x5) {
                if (std::memchr(p, 0, n)) return {};
                s = QString::fromUtf8(reinterpret_cast<const char*>(p), static_cast<qsizetype>(n));
            } else {
                s.resize(static_cast<qsizetype>(n));
                for (uint64_t i = 0; i < n; ++i)
                    s[static_cast<qsizetype>(i)] = QChar(static_cast<char16_t>(p[2 * i] << 8 | p[2 * i + 1]));
                if (s.contains(QChar(0))) return {};
            }
            return QVariant(s);
        }
        case 0xA:
        case 0xD: {
            uint64_t n = 0;
            if (!count(offset, nibble, n)) return {};
            const uint64_t refs = type == 0xD ? 2 : 1;
            // Bounds n so that the product on the next line cannot overflow; at then checks the
            // exact range.
            if (n > m_tableAt / m_refSize / refs) return {};
            const uint8_t* p = at(offset, n * refs * m_refSize);
            if (!p) return {};
            m_visiting[ref] = true; // a container that holds itself, at any depth, is refused
            QVariant result;
            if (type == 0xA) {
                QVariantList list;
                uint64_t i = 0;
                for (; i < n; ++i) {
                    QVariant v = object(be(p + i * m_refSize, m_refSize), depth + 1);
                    // Breaks instead of returning, so that the m_visiting mark is still cleared
                    // below; result stays invalid unless all elements were read.
                    if (!v.isValid()) break;
                    list << v;
                }
                if (i == n) result = list;
            } else {
                QVariantMap map;
                uint64_t i = 0;
                for (; i < n; ++i) {
                    QVariant k = object(be(p + i * m_refSize, m_refSize), depth + 1);
                    if (k.typeId() != QMetaType::QString) break;
                    // All key references come first, then all value references. With two entries
                    // and one-byte references 01 02 03 04, key 1 pairs with value 3 and key 2 with
                    // value 4.
                    QVariant v = object(be(p + (n + i) * m_refSize, m_refSize), depth + 1);
                    if (!v.isValid()) break;
                    map.insert(k.toString(), v);
                }
                if (i == n) result = map;
            }
            // Cleared once the container is done, so siblings may share it; only a reference back
            // to a container still being built is refused.
            m_visiting[ref] = false;
            return result;
        }
        default:
            // Sets and identifiers do not occur in the lists we keep.
            return {};
        }
    }

    const uint8_t* m_data;
    uint64_t m_size;
    uint64_t m_count = 0, m_tableAt = 0;
    unsigned m_offsetSize = 0, m_refSize = 0;
    std::vector<bool> m_visiting;
    qint64 m_nodes = 0;
};

// Returns a new libplist node that the caller owns, or nullptr for a type it cannot carry. One
// such value anywhere inside a container makes the whole conversion fail.
plist_t fromVariant(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Bool:
        return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Long:
    case QMetaType::ULong:
        return plist_new_uint(static_cast<uint64_t>(v.toLongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
        return plist_new_real(v.toDouble());
    case QMetaType::QString:
        return plist_new_string(v.toString().toUtf8().constData());
    case QMetaType::QByteArray: {
        QByteArray b = v.toByteArray();
        return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
    }
    case QMetaType::QDateTime: {
        qint64 ms = v.toDateTime().toMSecsSinceEpoch() - kPlistEpoch * 1000;
        // The milliseconds are split into whole seconds and a rest: 1500 ms after the epoch
        // becomes 1 second and 500000 microseconds.
        int32_t sec = static_cast<int32_t>(ms / 1000);
        int32_t usec = static_cast<int32_t>((ms % 1000) * 1000);
        return plist_new_date(sec, usec);
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        plist_t arr = plist_new_array();
        for (const QVariant& item : v.toList()) {
            plist_t child = fromVariant(item);
            if (!child) {
                // Freeing the array also frees the children already appended, since a container
                // owns its items.
                plist_free(arr);
                return nullptr;
            }
            plist_array_append_item(arr, child);
        }
        return arr;
    }
    case QMetaType::QVariantMap: {
        plist_t dict = plist_new_dict();
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            plist_t child = fromVariant(it.value());
            if (!child) {
                plist_free(dict);
                return nullptr;
            }
            plist_dict_set_item(dict, it.key().toUtf8().constData(), child);
        }
        return dict;
    }
    default:
        return nullptr;
    }
}

} // namespace

QVariant plistFromData(const std::string& bytes) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(kMaxReadBytes)) return {};
    // Only the first six bytes choose the reader, so a binary list of another version goes to
    // BinaryReader and is refused there instead of being tried as XML.
    if (bytes.compare(0, 6, "bplist") == 0) return BinaryReader(bytes).read();
    return XmlReader(bytes).read();
}

std::string plistToXml(const QVariant& value) {
    plist_t root = fromVariant(value);
    if (!root) return {};
    char* xml = nullptr;
    uint32_t len = 0;
    plist_to_xml(root, &xml, &len);
    // The text is copied before the library's buffer is released. Without a buffer the result is
    // empty, which callers take as failure.
    std::string out(xml ? xml : "", xml ? len : 0);
    std::free(xml);
    plist_free(root);
    return out;
}

QVariant readPlist(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {}; // absent: nothing to say
    std::string bytes;
    QVariant value;
    // Type and size are checked before the file is opened, so a folder, a pipe or an oversized
    // file is never read.
    if (S_ISREG(st.st_mode) && st.st_size <= kMaxReadBytes && readWholeFile(path, bytes)) value = plistFromData(bytes);
    if (!value.isValid()) std::fprintf(stderr, "%s is not a readable property list; taken as absent\n", path.c_str());
    return value;
}

bool writePlist(const std::string& path, const QVariant& value, unsigned mode) {
    std::string xml = plistToXml(value);
    // Returning here leaves an existing file as it was when the value cannot be converted.
    if (xml.empty()) return false;
    return writeFileAtomically(path, xml, mode);
}

} // namespace platform

/*
 * Turns subtitle bytes into text using character set names read from a string table, where a
 * packed number selects a group and an entry. StringConvert() uses the chosen entry and passes an
 * "Auto" entry to StringConvertAuto(), which tries the group's sets in table order. Both end in a
 * lossy ASCII reading when nothing better converts. The lower functions look up and record which
 * encoding a file uses; the replaceable lookups behind that are guarded by one mutex.
 */
#include "player/SubtitleEncoding.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Iconv.h"
#include "player/SubtitleParser.h"
#include "shell/FileInfo.h"
#include "shell/SettingValue.h"

#include <QStringDecoder>
#include <cstring>
#include <mutex>
#include <string>

namespace {

const QString kEncodingTable = QStringLiteral("encoding");
// These names are compared with table entries character by character, so the table has to spell
// them the same way to get the special handling.
const QString kAuto = QStringLiteral("Auto");
const QString kUtf8 = QStringLiteral("UTF-8");
const QString kUtf16 = QStringLiteral("UTF-16");
const QString kUtf16LE = QStringLiteral("UTF-16LE");
const QString kUtf16BE = QStringLiteral("UTF-16BE");

// A missing key gives an empty string, which the listing loops take as the end of a group or of
// the table.
QString tableText(const QString& key) {
    return platform::hasLocalized(key, kEncodingTable) ? platform::localized(key, kEncodingTable) : QString();
}

// Value 196610 is (3 << 16) | 2, so it names entry 2 of group 3. For -1 the group index is
// negative and the result is empty. The offset reaches a neighbouring entry of the same group.
QString entryNameOf(SubtitleEncoding value, int entryOffset = 0) {
    const QString group = subtitleEncodingGroupName(value >> 16);
    return subtitleEncodingEntryName(group, (value & 0xFFFF) + entryOffset);
}

// A UTF-8 reading of the bytes up to the first zero byte. With `strict`, a zero byte that real text follows
// means the bytes are not UTF-8 text (UTF-16 without a byte-order mark would otherwise pass as one character).
std::optional<QString> decodeUtf8(const char* bytes, size_t count, bool strict) {
    const void* zero = std::memchr(bytes, 0, count);
    size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - bytes) : count;
    // Trailing zero padding is accepted: "AB" plus two zero bytes reads as "AB", while 'A', 0,
    // 'B', 0 is rejected at the 'B'.
    if (strict) {
        for (size_t i = n; i < count; ++i)
            if (bytes[i] != 0) return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8); // drops a leading byte-order mark
    QString text = decoder.decode(QByteArrayView(bytes, static_cast<qsizetype>(n)));
    if (decoder.hasError()) return std::nullopt;
    return text;
}

QString fromConverted(const QByteArray& utf8) {
    QString text = QString::fromUtf8(utf8);
    if (text.startsWith(QChar(0xFEFF))) // a byte-order mark that the set kept as a character
        text.remove(0, 1);
    return text;
}

std::mutex g_storeLock;
SubtitleEncodingStore g_store;

} // namespace

QString subtitleEncodingGroupName(int group) {
    if (group < 0) return QString();
    return tableText(QStringLiteral("ENCODING%1").arg(group));
}

// Entry keys are built from the group's name, not its index: entry 0 of the group named "Korean"
// is looked up as "Korean0".
QString subtitleEncodingEntryName(const QString& groupName, int entry) {
    if (groupName.isEmpty() || entry < 0) return QString();
    return tableText(groupName + QString::number(entry));
}

QStringList subtitleEncodingGroups() {
    QStringList out;
    for (int i = 0; i < 100; ++i) {
        QString name = subtitleEncodingGroupName(i);
        // The table must be numbered without gaps, since a missing group hides those after it.
        if (name.isEmpty()) break;
        out << name;
    }
    return out;
}

QStringList subtitleEncodingEntries(int group, int limit) {
    QStringList out;
    const QString name = subtitleEncodingGroupName(group);
    for (int i = 0; i < limit; ++i) {
        QString entry = subtitleEncodingEntryName(name, i);
        if (entry.isEmpty()) break;
        out << entry;
    }
    return out;
}

SubtitleEncoding defaultSubtitleEncodingFromStrings() {
    const QString wanted = platform::localized(QStringLiteral("defaultEncoding"));
    for (int i = 0; i < 100; ++i)
        if (subtitleEncodingGroupName(i) == wanted) return i << 16;
    return -1;
}

std::optional<QByteArray> toUTF8(const QString& fromSet, const char* bytes, size_t count, bool discard) {
    // An empty name would make iconv pick the locale's charset; it names no set here.
    if (fromSet.isEmpty()) return std::nullopt;
    platform::Iconv cv("UTF-8", fromSet.toStdString(), discard);
    if (!cv.isValid()) return std::nullopt;
    std::string out;
    // A null pointer is converted as empty input, whatever count says.
    if (!cv.convert(bytes ? bytes : "", bytes ? count : 0, out)) return std::nullopt;
    // In UTF-8 a zero byte occurs just as the character U+0000, so the cut cannot split another
    // character.
    const size_t zero = out.find('\0');
    if (zero != std::string::npos) out.resize(zero);
    return QByteArray(out.data(), static_cast<qsizetype>(out.size()));
}

// The first set that converts without an error wins, so the order of the table decides between
// sets that would both accept the bytes. Sets that accept nearly everything belong late in a
// group.
std::optional<QString> StringConvertAuto(const char* bytes, size_t count, SubtitleEncoding value) {
    if (!bytes) count = 0;
    const QString group = subtitleEncodingGroupName(value >> 16);
    for (int i = 0; i < 30; ++i) {
        const QString name = subtitleEncodingEntryName(group, i);
        if (name.isEmpty()) break;
        // "Auto" is no character set, and the two UTF-16 variants with a fixed byte order are left
        // to an explicit choice.
        if (name == kAuto || name == kUtf16LE || name == kUtf16BE) continue;
        if (name == kUtf8) {
            if (auto text = decodeUtf8(bytes ? bytes : "", count, true)) return text;
            continue;
        }
        auto converted = toUTF8(name, bytes, count, false);
        if (!converted) continue;
        QString text = fromConverted(*converted);
        // Almost any run of bytes of even length converts from UTF-16, so success proves little.
        // The text must also look like subtitles to the parser.
        if (name == kUtf16 && !SubtitleParser::parsingAvailable(text)) continue;
        return text;
    }
    if (group == QLatin1String("Korean")) {
        // With no strict match left, Korean text is read again with invalid bytes skipped, which
        // keeps far more of it than the ASCII reading below.
        if (auto converted = toUTF8(QStringLiteral("EUC-KR"), bytes, count, true)) return fromConverted(*converted);
    }
    // Skipping what is not ASCII keeps digits, timings and Latin letters: the bytes of "caf"
    // followed by 0xE9 give "caf".
    if (auto converted = toUTF8(QStringLiteral("ASCII"), bytes, count, true)) return fromConverted(*converted);
    return std::nullopt;
}

QString StringConvert(const char* bytes, size_t count, SubtitleEncoding value) {
    if (!bytes) count = 0;
    QString name = entryNameOf(value);
    if (name == kAuto) {
        if (auto text = StringConvertAuto(bytes, count, value)) return *text;
        // Detection found nothing, so the entry after "Auto" is used as if it had been chosen. If
        // the group has none, the name is empty, toUTF8() refuses it and the ASCII reading
        // follows.
        name = entryNameOf(value, 1);
    }
    if (name == kUtf8) {
        // Not strict, because the set was chosen explicitly: text after a zero byte is cut off
        // instead of failing the conversion.
        if (auto text = decodeUtf8(bytes ? bytes : "", count, false)) return *text;
    } else if (auto converted = toUTF8(name, bytes, count, true)) {
        return fromConverted(*converted);
    }
    if (auto converted = toUTF8(QStringLiteral("ASCII"), bytes, count, true)) return fromConverted(*converted);
    return QStringLiteral(" ");
}

QString subtitleEncodingPreview(const QByteArray& content, SubtitleEncoding value) {
    if (content.isEmpty()) return QString();
    const size_t size = static_cast<size_t>(content.size());
    // When detection fails, the preview stays empty; it does not go on to the next entry as
    // StringConvert() does.
    if (entryNameOf(value) == kAuto) return StringConvertAuto(content.constData(), size, value).value_or(QString());
    // UTF-8 reads up to the first zero byte, so it always gets the whole text.
    const size_t count = entryNameOf(value) == kUtf8 ? size : std::min<size_t>(size, 2048);
    return StringConvert(content.constData(), count, value);
}

void setSubtitleEncodingStore(SubtitleEncodingStore store) {
    std::lock_guard<std::mutex> lock(g_storeLock);
    g_store = std::move(store);
}

SubtitleEncoding subtitleEncodingForFile(const QString& path) {
    SubtitleEncodingStore store;
    {
        // The lookups are copied under the lock and called after it is released, so a slow one
        // does not block others and one that replaces the store cannot deadlock.
        std::lock_guard<std::mutex> lock(g_storeLock);
        store = g_store;
    }
    SubtitleEncoding value = -1;
    if (store.fileEncoding) {
        value = store.fileEncoding(path);
    } else if (!path.isEmpty()) {
        // The subtitle file's own record, created when absent.
        const QByteArray name = path.toUtf8();
        FileInfo* info = CreateFileInfoWithLock(name.constData(), 0);
        if (info) {
            // Copied out before the release, because the record is used just while the lock is
            // held.
            value = info->encoding;
            ReleaseFileInfoWithUnlock();
        }
    }
    // A negative value from either source means that no choice was made for this file.
    if (value < 0) value = store.defaultEncoding ? store.defaultEncoding() : GetSettingValue()->subtitleEncoding;
    return value;
}

// Works on the record and the settings directly and does not consult the replaceable store. Both
// values are changed before the write, so a false result from the write leaves them changed in
// memory.
bool storeSubtitleEncodingChoice(const QString& path, SubtitleEncoding value) {
    const QByteArray name = path.toUtf8();
    FileInfo* info = CreateFileInfoWithLock(name.constData(), 0);
    if (!info) return false;
    info->encoding = value;
    GetSettingValue()->subtitleEncoding = value;
    const bool saved = WriteSingleFileInfo(info);
    ReleaseFileInfoWithUnlock();
    return saved;
}

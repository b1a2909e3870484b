// libFuzzer target for the subtitle parser and the text conversions: outside files reach both unchecked.
// The first input byte picks the file name's extension and the encoding; the rest is the file. With bit 0x40 set the
// file is read from disk instead: the next byte gives the length of a base name taken from the input, the file is
// saved as that name with the picked extension, and the parser finds it from a media file of the same base name
// (the sibling lookup) and reads it itself.
#include "player/ASSParser.h"
#include "player/SubtitleParser.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

QString g_dir;

void exercise(SubtitleParser& parser) {
    for (int row = -1; row <= parser.getLanguageCount(); ++row) {
        parser.setDelay(row, 0.5f);
        parser.seek(3.0f);
        for (int guard = 0; guard < 100000 && parser.getTimeInfo(row) < 1.0e9f; ++guard)
            parser.getText(row);
        parser.getLanguage(row);
    }
    parser.setCurrentLanguage(0);
    parser.getSubtitleToPip(0, 1.0e6f);
}

// The subtitle file on disk under a base name from the input, found through a media file's name.
void fromFile(const char* name, const uint8_t* data, size_t size) {
    if (size < 1) return;
    const size_t len = std::min<size_t>(data[0], size - 1);
    QByteArray base(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(len));
    base.replace('/', '_').replace('\0', '_');
    const QByteArray content(reinterpret_cast<const char*>(data + 1 + len), static_cast<qsizetype>(size - 1 - len));
    const QString stem = g_dir + QLatin1Char('/') + QString::fromUtf8(base);
    const QString ext = QString::fromLatin1(name + 1); // ".srt" and so on
    QFile f(stem + ext);
    if (f.open(QIODevice::WriteOnly)) {
        f.write(content);
        f.close();
    }
    static const char* const media[] = {".mkv", ".avi", ".srt", ".smi", ""};
    SubtitleParser parser;
    parser.setFilename(stem + QLatin1String(media[len % 5]));
    if (parser.openFileTestWithExtensionChange() && parser.parsing()) exercise(parser);
    SubtitleParser direct;
    direct.setFilename(stem + ext);
    if (direct.parsing()) exercise(direct);
    // Whatever names the input made, none of them stays for the next run.
    QDir dir(g_dir);
    for (const QString& entry : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
        dir.remove(entry);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // $TMPDIR may name a memory file system, where the stores' syncs cost nothing.
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrel-subtitle-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    g_dir = QString::fromLocal8Bit(tmpl.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const names[] = {"f.srt", "f.smi", "f.txt", "f.ass", "f.SMIL", "f.bin"};
    // UTF-8, Unicode Auto, Korean Auto, Japanese Shift_JIS, Western Auto, Thai Auto, an empty group.
    static const SubtitleEncoding encodings[] = {1, 0, 1 << 16, (2 << 16) | 3, 5 << 16, 10 << 16, 99 << 16};
    const uint8_t selector = data[0];
    const char* name = names[selector % 6];
    const SubtitleEncoding encoding = encodings[(selector / 6) % 7];
    setSubtitleEncodingStore({[encoding](const QString&) { return encoding; }, {}});
    if (selector & 0x40) {
        fromFile(name, data + 1, size - 1);
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    SubtitleParser parser;
    if (selector & 0x80) parser.setFPS(25);
    if (parser.parsingFromMem(QString::fromLatin1(name), bytes, static_cast<int>(bytes.size()))) {
        exercise(parser);
        parser.setUpdateSubtitleInfo(selector % 4, 0, 0);
    }
    (void)SubtitleParser::parsingAvailable(QString::fromUtf8(bytes));
    (void)SubtitleParser::removeTag(QString::fromUtf8(bytes));
    (void)subtitleEncodingPreview(bytes, encoding);

    ASSDialogue dialogue;
    ASSParser(bytes.constData(), static_cast<size_t>(bytes.size()), &dialogue);
    ASSParserExt(bytes.constData(), static_cast<size_t>(bytes.size()), &dialogue);
    return 0;
}

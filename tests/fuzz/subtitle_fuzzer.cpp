// libFuzzer target for the subtitle parser and the text conversions: outside files reach both unchecked.
// The first input byte picks the file name's extension and the encoding; the rest is the file.
#include "player/ASSParser.h"
#include "player/SubtitleParser.h"

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const char* const names[] = {"f.srt", "f.smi", "f.txt", "f.ass", "f.SMIL", "f.bin"};
    // UTF-8, Unicode Auto, Korean Auto, Japanese Shift_JIS, Western Auto, Thai Auto, an empty group.
    static const SubtitleEncoding encodings[] = {1, 0, 1 << 16, (2 << 16) | 3, 5 << 16, 10 << 16, 99 << 16};
    const uint8_t selector = data[0];
    const char* name = names[selector % 6];
    const SubtitleEncoding encoding = encodings[(selector / 6) % 7];
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));

    setSubtitleEncodingStore({[encoding](const QString&) { return encoding; }, {}});
    SubtitleParser parser;
    if (selector & 0x80) parser.setFPS(25);
    if (parser.parsingFromMem(QString::fromLatin1(name), bytes, static_cast<int>(bytes.size()))) {
        for (int row = -1; row <= parser.getLanguageCount(); ++row) {
            parser.setDelay(row, 0.5f);
            parser.seek(3.0f);
            for (int guard = 0; guard < 100000 && parser.getTimeInfo(row) < 1.0e9f; ++guard)
                parser.getText(row);
            parser.getLanguage(row);
        }
        parser.setCurrentLanguage(0);
        parser.getSubtitleToPip(0, 1.0e6f);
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

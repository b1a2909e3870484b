// sub-dump FILE [ENCODING-INDEX]
// Parses a subtitle file and prints every cue, one a line: start and end in milliseconds, the language and the
// text in UTF-8 with line breaks written as "\n", separated by tabs. ENCODING-INDEX is a subtitle encoding value
// ((group << 16) | entry); without it the default applies.
#include "player/SubtitleParser.h"

#include <QCoreApplication>
#include <cmath>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: sub-dump FILE [ENCODING-INDEX]\n");
        return 2;
    }
    if (argc == 3) {
        char* end = nullptr;
        const long value = std::strtol(argv[2], &end, 0);
        if (!end || *end) {
            std::fprintf(stderr, "sub-dump: bad encoding index %s\n", argv[2]);
            return 2;
        }
        setSubtitleEncodingStore({[value](const QString&) { return static_cast<SubtitleEncoding>(value); }, {}});
    }
    SubtitleParser parser;
    parser.setFilename(QString::fromLocal8Bit(argv[1]));
    if (!parser.parsing()) {
        std::fprintf(stderr, "sub-dump: cannot parse %s\n", argv[1]);
        return 1;
    }
    auto ms = [](float t) { return static_cast<long long>(std::llround(static_cast<double>(t) * 1000.0)); };
    for (int row = 0; row < parser.getLanguageCount(); ++row) {
        const SubtitleLanguage* lang = parser.getLanguage(row);
        for (int k = 0; k < lang->count; ++k) {
            const int index = lang->indices[static_cast<size_t>(k)];
            if (parser.sentence()[static_cast<size_t>(index)].length <= 0) continue;
            const long long start = ms(parser.sentenceTime(index));
            const long long end =
                k + 1 < lang->count ? ms(parser.sentenceTime(lang->indices[static_cast<size_t>(k + 1)])) : -1;
            QString text = parser.preparedText(index);
            text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
            text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
            std::printf("%lld\t%lld\t%s\t%s\n", start, end, lang->name, text.toUtf8().constData());
        }
    }
    return 0;
}

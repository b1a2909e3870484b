// The caption mark-up that every subtitle's text reaches (SAMI font and style tags, SubRip tags, entities): the
// text it leaves and the colour and style runs it hands to the caption label.
#include "player/CaptionView.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QVector<QVariantMap> runs;
    const QString shown = CaptionView::parseMarkup(text, &runs);
    for (const QVariantMap& run : runs) {
        const int start = run.value(QStringLiteral("startPos")).toInt();
        const int end = run.value(QStringLiteral("endPos")).toInt();
        // Every run lies inside the text it colours.
        if (start < 0 || end < start || end > shown.size()) __builtin_trap();
    }
    (void)CaptionView::cleanPlainText(text);
    return 0;
}

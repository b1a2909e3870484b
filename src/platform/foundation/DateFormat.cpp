#include "platform/foundation/DateFormat.h"

#include <unicode/udat.h>

namespace platform {

namespace {
UDateFormatStyle icuStyle(DateStyle style) {
    switch (style) {
    case DateStyle::None:
        return UDAT_NONE;
    case DateStyle::Short:
        return UDAT_SHORT;
    case DateStyle::Medium:
        return UDAT_MEDIUM;
    case DateStyle::Long:
        return UDAT_LONG;
    case DateStyle::Full:
        return UDAT_FULL;
    }
    return UDAT_NONE;
}

QLocale::FormatType qtStyle(DateStyle style) {
    return style == DateStyle::Long || style == DateStyle::Full ? QLocale::LongFormat : QLocale::ShortFormat;
}
} // namespace

QString formatDate(const QDateTime& time, DateStyle dateStyle, DateStyle timeStyle, const QLocale& locale) {
    if (!time.isValid()) return QString();
    UErrorCode status = U_ZERO_ERROR;
    const QByteArray name = locale.name().toUtf8();
    UDateFormat* format =
        udat_open(icuStyle(timeStyle), icuStyle(dateStyle), name.constData(), nullptr, -1, nullptr, -1, &status);
    if (U_SUCCESS(status) && format) {
        UChar text[256];
        const int32_t length = udat_format(format, static_cast<UDate>(time.toMSecsSinceEpoch()), text,
                                           static_cast<int32_t>(std::size(text)), nullptr, &status);
        udat_close(format);
        if (U_SUCCESS(status) && length >= 0 && length <= static_cast<int32_t>(std::size(text)))
            return QString::fromUtf16(reinterpret_cast<const char16_t*>(text), length);
    } else if (format) {
        udat_close(format);
    }
    // Without ICU's data: Qt's nearest forms.
    const QDateTime local = time.toLocalTime();
    QStringList parts;
    if (dateStyle != DateStyle::None) parts << locale.toString(local.date(), qtStyle(dateStyle));
    if (timeStyle != DateStyle::None) parts << locale.toString(local.time(), qtStyle(timeStyle));
    return parts.join(u' ');
}

} // namespace platform

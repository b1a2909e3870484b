#pragma once
// Dates and times in the user's locale, in the styles a system date formatter offers (short, medium, long, full).
// Qt's locale data knows only the short and long forms; the medium one ("Mar 7, 2024") comes from ICU.
#include <QDateTime>
#include <QLocale>
#include <QString>

namespace platform {

enum class DateStyle { None, Short, Medium, Long, Full };

// The moment in the local time zone, its date and its time each in the given style (None leaves that part out).
QString formatDate(const QDateTime& time, DateStyle dateStyle, DateStyle timeStyle, const QLocale& locale = QLocale());

} // namespace platform

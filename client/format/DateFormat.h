#pragma once

#include <QDateTime>
#include <QString>
#include <QTimeZone>
#include <array>

namespace palvex {

inline constexpr std::array<const char*, 12> jalaliMonthNames{"Farvardin", "Ordibehesht", "Khordad", "Tir",
                                                              "Mordad",    "Shahrivar",   "Mehr",    "Aban",
                                                              "Azar",      "Dey",         "Bahman",  "Esfand"};

// ISO 8601 as Qt reads it. A text with a zone designator is an instant and comes back in UTC;
// one without is a local time in `localZone`. An invalid QDateTime means the text is no date.
QDateTime parseIsoDateTime(const QString& text, const QTimeZone& localZone = QTimeZone::systemTimeZone());

// The date-time texts below come from the service. The zone parameters stand for the
// machine's local time zone and the clock stands for "now"; both default to the real ones.

// "9 Mordad 1403", the date as written (UTC dates stay UTC); the input itself when it is no date.
QString formatJalaliLongDate(const QString& text);

// "1403/01/01 10:05" in local time; the input itself when it is no date.
QString formatJalaliDateTime(const QString& text, const QTimeZone& localZone = QTimeZone::systemTimeZone());

// "Just now", "5m ago", "3h ago", "2d ago", or the Jalali date "1403/05/09" from a week on;
// the empty text when the input is no date.
QString formatRelativeTime(const QString& text, const QDateTime& now = QDateTime::currentDateTimeUtc(),
                           const QTimeZone& localZone = QTimeZone::systemTimeZone());

// "1403/01/01 10:05" with the value's own date and time, no zone conversion. Throws
// std::range_error for a value the calendar cannot convert.
QString formatCardDateTime(const QDateTime& value);

}  // namespace palvex

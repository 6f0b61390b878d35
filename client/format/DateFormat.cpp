/*
 * Turns ISO 8601 texts from the service into Jalali calendar display texts. parseIsoDateTime reads
 * each text as either a UTC instant or a local time in the given zone. toJalali converts the
 * resulting QDate into year, month and day, and the numeric helpers pad the month, day, hour and
 * minute. When a step fails, each public formatter returns its input or the empty text, or throws,
 * as its header states.
 */
#include "DateFormat.h"

#include <QCalendar>
#include <optional>
#include <stdexcept>

namespace palvex {
namespace {

// Both checks are needed: an invalid QDate never reaches the calendar, and a date the calendar
// cannot convert yields invalid parts.
std::optional<QCalendar::YearMonthDay> toJalali(const QDate& date) {
  if (!date.isValid()) return std::nullopt;
  const QCalendar::YearMonthDay parts = QCalendar(QCalendar::System::Jalali).partsFromDate(date);
  if (!parts.isValid()) return std::nullopt;
  return parts;
}

// Pads to at least two digits, so 5 gives "05", while a wider value such as 123 stays whole.
QString twoDigits(int value) { return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0')); }

QString numericDate(const QCalendar::YearMonthDay& parts) {
  return QString::number(parts.year) + QLatin1Char('/') + twoDigits(parts.month) + QLatin1Char('/') +
         twoDigits(parts.day);
}

QString numericDateTime(const QCalendar::YearMonthDay& parts, const QTime& time) {
  return numericDate(parts) + QLatin1Char(' ') + twoDigits(time.hour()) + QLatin1Char(':') + twoDigits(time.minute());
}

}  // namespace

QDateTime parseIsoDateTime(const QString& text, const QTimeZone& localZone) {
  const QDateTime parsed = QDateTime::fromString(text, Qt::ISODateWithMs);
  if (!parsed.isValid()) return {};
  // A text with no zone designator keeps its wall-clock fields and is given localZone rather than
  // being shifted.
  if (parsed.timeSpec() == Qt::LocalTime) return QDateTime(parsed.date(), parsed.time(), localZone);
  return parsed.toUTC();
}

QString formatJalaliLongDate(const QString& text) {
  if (text.isEmpty()) return text;
  // The date as written is all that matters here, so any zone serves for a local text.
  const QDateTime parsed = parseIsoDateTime(text, QTimeZone::utc());
  // A failed parse gives an invalid date, so this also catches a text that is no date; a text with
  // an offset yields its UTC date here.
  const auto parts = toJalali(parsed.date());
  if (!parts) return text;
  return QString::number(parts->day) + QLatin1Char(' ') +
         QLatin1String(jalaliMonthNames.at(static_cast<size_t>(parts->month - 1))) + QLatin1Char(' ') +
         QString::number(parts->year);
}

QString formatJalaliDateTime(const QString& text, const QTimeZone& localZone) {
  const QDateTime parsed = parseIsoDateTime(text, localZone);
  if (!parsed.isValid()) return text;
  const QDateTime local = parsed.toTimeZone(localZone);
  const auto parts = toJalali(local.date());
  if (!parts) return text;
  return numericDateTime(*parts, local.time());
}

QString formatRelativeTime(const QString& text, const QDateTime& now, const QTimeZone& localZone) {
  const QDateTime t = parseIsoDateTime(text, localZone);
  if (!t.isValid()) return {};
  // Each unit comes from truncating division. For 90 minutes (5,400,000 ms), minutes is 90, hours
  // is 1 and days is 0, giving "1h ago". A future t gives negative values and so "Just now".
  const qint64 micros = t.msecsTo(now) * 1000;
  const qint64 minutes = micros / 60'000'000;
  const qint64 hours = micros / 3'600'000'000;
  const qint64 days = micros / 86'400'000'000;
  if (minutes < 1) return QStringLiteral("Just now");
  if (hours < 1) return QString::number(minutes) + QStringLiteral("m ago");
  if (days < 1) return QString::number(hours) + QStringLiteral("h ago");
  if (days < 7) return QString::number(days) + QStringLiteral("d ago");
  const auto parts = toJalali(t.date());
  if (!parts) return {};
  return numericDate(*parts);
}

QString formatCardDateTime(const QDateTime& value) {
  const auto parts = toJalali(value.date());
  if (!parts) throw std::range_error("date outside the Jalali calendar's range");
  return numericDateTime(*parts, value.time());
}

}  // namespace palvex

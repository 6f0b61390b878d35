/*
 * Checks the Jalali date formatters against fixed Gregorian inputs: the long date, the numeric
 * date and time in a chosen zone, the relative "ago" text measured from a given clock, the card
 * date in a value's own zone, and the ISO parser they share. Texts without an offset are read as
 * local wall-clock times, while texts with `Z` or an offset are instants. Each table runs in a
 * loop under `SCOPED_TRACE`, so a failure names its input.
 */
#include <format/DateFormat.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace palvex {
namespace {

// Fixed offsets with no daylight saving, so every expected hour below stays the same whatever the
// date.
const QTimeZone tehran(3 * 3600 + 30 * 60);  // east of UTC
const QTimeZone newYork(-5 * 3600);          // west of UTC

TEST(JalaliLongDate, Examples) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Valid dates give "day month year" from the UTC date. Text that does not parse, or names a day
  // that does not exist such as 30 February, comes back unchanged, and empty stays empty.
  // 2025-03-20 gives 30 Esfand, so 1403 is expected to have a 30th of Esfand.
  const Case cases[] = {
      {"", ""},
      {"2024-03-20", "1 Farvardin 1403"},
      {"2024-03-19", "29 Esfand 1402"},
      {"2024-07-30T10:00:00", "9 Mordad 1403"},
      {"2024-07-30T23:30:00Z", "9 Mordad 1403"},
      // An offset makes it an instant, shown as its UTC date.
      {"2024-03-20T01:00:00+03:30", "29 Esfand 1402"},
      {"2024-09-22T00:00:00.000Z", "1 Mehr 1403"},
      {"2025-03-20", "30 Esfand 1403"},
      {"not a date", "not a date"},
      {"2024-02-30", "2024-02-30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatJalaliLongDate(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected));
  }
}

// Walks all twelve entries of `jalaliMonthNames` in order, so a name in the wrong slot fails at
// its own month.
TEST(JalaliLongDate, EveryMonthName) {
  // The first day of each Jalali month of 1403.
  const char* firsts[] = {"2024-03-20", "2024-04-20", "2024-05-21", "2024-06-21", "2024-07-22", "2024-08-22",
                          "2024-09-22", "2024-10-22", "2024-11-21", "2024-12-21", "2025-01-20", "2025-02-19"};
  for (int m = 0; m < 12; ++m) {
    EXPECT_EQ(formatJalaliLongDate(QString::fromUtf8(firsts[m])),
              QStringLiteral("1 ") + QLatin1String(jalaliMonthNames.at(size_t(m))) + QStringLiteral(" 1403"));
  }
}

// A text without an offset is shown as written in every zone. A zoned one is moved into the zone.
// For example, 21:00Z plus 3:30 is 00:30 on the next Jalali day, and 00:00+03:30 is 20:30Z, which
// is 15:30 the day before in New York. Milliseconds are dropped, not rounded.
TEST(JalaliDateTime, LocalTimeInZonesEastAndWest) {
  struct Case {
    const char* text;
    const QTimeZone* zone;
    const char* expected;
  };
  const QTimeZone utc = QTimeZone::utc();
  const Case cases[] = {
      {"2024-03-20T10:05:00", &utc, "1403/01/01 10:05"},
      {"2024-03-20T10:05:00", &tehran, "1403/01/01 10:05"},
      {"2024-03-20T10:05:00", &newYork, "1403/01/01 10:05"},
      {"2024-03-20T21:00:00Z", &tehran, "1403/01/02 00:30"},
      {"2024-03-20T03:00:00Z", &newYork, "1402/12/29 22:00"},
      {"2024-03-20T00:00:00+03:30", &newYork, "1402/12/29 15:30"},
      {"2024-03-20T00:00:00.999Z", &utc, "1403/01/01 00:00"},
      {"2024-10-05T09:07:00", &utc, "1403/07/14 09:07"},
      {"", &utc, ""},
      {"yesterday", &tehran, "yesterday"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatJalaliDateTime(QString::fromUtf8(c.text), *c.zone), QString::fromUtf8(c.expected));
  }
}

// Under 60 s gives "Just now", then whole minutes, hours and days are truncated: 23h59m is "23h
// ago". From exactly 7 days the Jalali date is shown, so 2024-08-03 gives 1403/05/13. Times in the
// future also read "Just now".
TEST(RelativeTime, Thresholds) {
  const QDateTime now(QDate(2024, 8, 10), QTime(12, 0), QTimeZone::utc());
  struct Case {
    qint64 secondsAgo;
    const char* expected;
  };
  const Case cases[] = {
      {0, "Just now"},
      {59, "Just now"},
      {60, "1m ago"},
      {59 * 60 + 59, "59m ago"},
      {3600, "1h ago"},
      {23 * 3600 + 59 * 60, "23h ago"},
      {24 * 3600, "1d ago"},
      {6 * 86400 + 23 * 3600, "6d ago"},
      {7 * 86400, "1403/05/13"},
      {-3600, "Just now"},
      {-30 * 86400, "Just now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secondsAgo);
    // The past moment is written as UTC ISO text with a trailing Z, the form the service sends.
    const QString text = now.addSecs(-c.secondsAgo).toString(Qt::ISODate);
    EXPECT_EQ(formatRelativeTime(text, now, QTimeZone::utc()), QString::fromUtf8(c.expected));
  }
}

// At 12:00 UTC, "15:00" in Tehran is 30 minutes earlier, and "05:00" in New York is 2 hours
// earlier. In New York, "15:00" lies ahead, so it reads "Just now". The dated form keeps the
// written date: 23:30Z would be the next day in Tehran, yet it stays 1403/05/09.
TEST(RelativeTime, LocalTextsAreReadInTheLocalZone) {
  const QDateTime now(QDate(2024, 8, 10), QTime(12, 0), QTimeZone::utc());
  // 12:00 UTC is 15:30 in the east and 07:00 in the west.
  EXPECT_EQ(formatRelativeTime(QStringLiteral("2024-08-10T15:00:00"), now, tehran), QStringLiteral("30m ago"));
  EXPECT_EQ(formatRelativeTime(QStringLiteral("2024-08-10T05:00:00"), now, newYork), QStringLiteral("2h ago"));
  EXPECT_EQ(formatRelativeTime(QStringLiteral("2024-08-10T15:00:00"), now, newYork), QStringLiteral("Just now"));
  // Older than a week: the date as written, no conversion to local time.
  EXPECT_EQ(formatRelativeTime(QStringLiteral("2024-07-30T23:30:00"), now, tehran), QStringLiteral("1403/05/09"));
  EXPECT_EQ(formatRelativeTime(QStringLiteral("2024-07-30T23:30:00Z"), now, tehran), QStringLiteral("1403/05/09"));
}

// Unlike the long date, which echoes bad input back, the relative form gives an empty string. A
// bare time such as "12:00" counts as unparsable.
TEST(RelativeTime, UnparsableGivesEmpty) {
  const QDateTime now(QDate(2024, 8, 10), QTime(12, 0), QTimeZone::utc());
  for (const char* text : {"", "soon", "2024-13-01", "12:00"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(formatRelativeTime(QString::fromUtf8(text), now, QTimeZone::utc()), QString());
  }
}

// The short overload reads the real UTC clock, so a text made a moment ago is "Just now" and one
// made 7200 s ago is "2h ago".
TEST(RelativeTime, DefaultClockIsTheRealOne) {
  EXPECT_EQ(formatRelativeTime(QDateTime::currentDateTimeUtc().toString(Qt::ISODate)), QStringLiteral("Just now"));
  EXPECT_EQ(formatRelativeTime(QDateTime::currentDateTimeUtc().addSecs(-7200).toString(Qt::ISODate)),
            QStringLiteral("2h ago"));
}

// Each value is shown in its own zone's wall-clock time, with no conversion.
TEST(CardDateTime, UsesTheValuesOwnZone) {
  struct Case {
    QDateTime value;
    const char* expected;
  };
  const Case cases[] = {
      {QDateTime(QDate(2024, 3, 20), QTime(10, 5), QTimeZone::utc()), "1403/01/01 10:05"},
      {QDateTime(QDate(2024, 3, 19), QTime(23, 59), tehran), "1402/12/29 23:59"},
      {QDateTime(QDate(2024, 7, 30), QTime(0, 0), newYork), "1403/05/09 00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatCardDateTime(c.value), QString::fromUtf8(c.expected));
  }
  // An invalid QDateTime throws `std::range_error` instead of giving a text.
  EXPECT_THROW(formatCardDateTime(QDateTime()), std::range_error);
}

// A zoned text ignores the zone argument and comes back in UTC: 10:00+03:30 is 06:30Z.
TEST(ParseIsoDateTime, ZonedTextsAreInstantsInUtc) {
  const QDateTime zoned = parseIsoDateTime(QStringLiteral("2024-03-20T10:00:00+03:30"), newYork);
  EXPECT_EQ(zoned.timeSpec(), Qt::UTC);
  EXPECT_EQ(zoned.time(), QTime(6, 30));

  // An unzoned text is placed in the given zone, so 10:00 in New York is 15:00 UTC.
  const QDateTime local = parseIsoDateTime(QStringLiteral("2024-03-20T10:00:00"), newYork);
  EXPECT_EQ(local.time(), QTime(10, 0));
  EXPECT_EQ(local.toUTC().time(), QTime(15, 0));

  // The zone argument has a default, and unreadable text gives an invalid QDateTime.
  EXPECT_FALSE(parseIsoDateTime(QStringLiteral("garbage")).isValid());
}

}  // namespace
}  // namespace palvex

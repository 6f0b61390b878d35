/*
 * Checks that `notificationIcon` maps icon names to code points by exact, case-sensitive match
 * with no trimming. Two warning names share one point, and anything else falls back to 0xF0027.
 */
#include <format/NotificationIcon.h>
#include <gtest/gtest.h>

namespace palvex {
namespace {

TEST(NotificationIcon, MapsNamesExactly) {
  struct Case {
    QString name;
    char32_t expected;
  };
  // "FA-GIFT", a leading space, an unknown name, an empty string and a null QString all give the
  // fallback, the same value as "fa-bell".
  const Case cases[] = {
      {QStringLiteral("fa-gift"), 0xE13E},     {QStringLiteral("fa-info-circle"), 0xE33D},
      {QStringLiteral("fa-warning"), 0xF02A0}, {QStringLiteral("fa-exclamation-triangle"), 0xF02A0},
      {QStringLiteral("fa-check"), 0xE15A},    {QStringLiteral("fa-download"), 0xF6DF},
      {QStringLiteral("fa-upload"), 0xF026B},  {QStringLiteral("fa-user"), 0xE497},
      {QStringLiteral("fa-shield"), 0xF379},   {QStringLiteral("fa-file"), 0xF12D},
      {QStringLiteral("FA-GIFT"), 0xF0027},    {QStringLiteral(" fa-gift"), 0xF0027},
      {QStringLiteral("fa-bell"), 0xF0027},    {QString(), 0xF0027},
      {QStringLiteral(""), 0xF0027},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    EXPECT_EQ(notificationIcon(c.name), c.expected);
  }
}

}  // namespace
}  // namespace palvex

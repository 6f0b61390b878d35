/*
 * Checks how exceptions become text for the user. `errorTextOf` gives the full text: an own
 * error's `what()`, "Exception: " plus the message for a standard exception, or "Unknown error".
 * `errorMessageOf` then removes a leading "Name: " prefix and cuts the result to
 * `kShownErrorLength`. `errorMessageFromText` holds the prefix rule by itself.
 */
#include <format/ErrorMessage.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace palvex {
namespace {

// Shaped like the application's own error types: what() is the text form.
class StatusError : public std::exception {
 public:
  // Formats like the application's errors, for example "StatusError(404): Transfer not found", so
  // the prefix rule applies to it.
  StatusError(int status, const QString& message)
      : text_(QStringLiteral("StatusError(%1): %2").arg(status).arg(message).toStdString()) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

TEST(ErrorMessage, CutsTheClassPrefixOnlyFromOneLineTextsWithARest) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Only the first ": " is removed, and only when the text has a single line and something
  // follows. So "a: b: c" gives "b: c", while "a:b" without a space and "ends in: " stay whole. An
  // empty prefix also counts, so ": x" gives "x".
  const Case cases[] = {
      {"ApiException(404): Transfer not found", "Transfer not found"},
      {"a: b: c", "b: c"},
      {"no separator here", "no separator here"},
      {"a:b", "a:b"},
      {"Exception: first\nsecond", "Exception: first\nsecond"},
      {"first line\nExc: second", "first line\nExc: second"},
      {"ends in: ", "ends in: "},
      {"VornCryptoException(8): ", "VornCryptoException(8): "},
      {"", ""},
      {": x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorMessageFromText(QString::fromUtf8(c.text)), QString::fromUtf8(c.expected));
  }
}

// A message of any length from a service or an entry's name: what is shown stays a line or two.
TEST(ErrorMessage, ShownTextsAreCutToTwoHundredCharacters) {
  // Four UTF-8 bytes, which become a surrogate pair in QString.
  const QString emoji = QString::fromUtf8("\xF0\x9F\x93\x81");  // two UTF-16 units
  struct Case {
    QString message;
    QString shown;
  };
  // Exactly 200 units stay as they are, and anything longer is cut to 199 plus U+2026. For 198 +
  // pair + "tail", a cut at 199 would split the pair, so it falls back to 198 before the ellipsis.
  const Case cases[] = {
      {QString(200, QLatin1Char('a')), QString(200, QLatin1Char('a'))},
      {QString(65535, QLatin1Char('n')), QString(199, QLatin1Char('n')) + QChar(0x2026)},
      // The cut never splits a character that takes two units.
      {QString(198, QLatin1Char('b')) + emoji + QStringLiteral("tail"), QString(198, QLatin1Char('b')) + QChar(0x2026)},
  };
  for (const Case& c : cases) {
    // The message goes through `std::string` as UTF-8, so the loop also checks that decoding keeps
    // the unit count.
    const QString shown = errorMessageOf(std::runtime_error(c.message.toStdString()));
    EXPECT_EQ(shown, c.shown);
    EXPECT_LE(shown.size(), kShownErrorLength);
  }
}

TEST(ErrorMessage, OwnErrorsUseTheirTextForm) {
  const StatusError error(404, QStringLiteral("Transfer not found"));
  EXPECT_EQ(errorTextOf(error), QStringLiteral("StatusError(404): Transfer not found"));
  // Both the plain error and the `exception_ptr` overload give the same shortened message.
  EXPECT_EQ(errorMessageOf(error), QStringLiteral("Transfer not found"));
  EXPECT_EQ(errorMessageOf(std::make_exception_ptr(error)), QStringLiteral("Transfer not found"));
}

TEST(ErrorMessage, PlainExceptionsReadAsExceptionWithTheirText) {
  const std::runtime_error plain("Not logged in");
  EXPECT_EQ(errorTextOf(plain), QStringLiteral("Exception: Not logged in"));
  EXPECT_EQ(errorMessageOf(plain), QStringLiteral("Not logged in"));

  const std::runtime_error empty("");
  // With an empty message nothing follows the separator, so the prefix stays and the user sees
  // "Exception: ".
  EXPECT_EQ(errorMessageOf(empty), QStringLiteral("Exception: "));

  const std::runtime_error multiLine("line one\nline two");
  // A multi-line message keeps its prefix by the same one-line rule.
  EXPECT_EQ(errorMessageOf(multiLine), QStringLiteral("Exception: line one\nline two"));

  const std::range_error derived("out of range");
  EXPECT_EQ(errorTextOf(derived), QStringLiteral("Exception: out of range"));

  const std::runtime_error unicode("Überweisung fehlgeschlagen ✗");
  EXPECT_EQ(errorMessageOf(unicode), QStringLiteral("Überweisung fehlgeschlagen ✗"));
}

TEST(ErrorMessage, ExceptionPointers) {
  EXPECT_EQ(errorMessageOf(std::make_exception_ptr(std::runtime_error("Request failed"))),
            QStringLiteral("Request failed"));
  // An `exception_ptr` holding a non-exception value, or a null one, reads as "Unknown error".
  EXPECT_EQ(errorTextOf(std::make_exception_ptr(42)), QStringLiteral("Unknown error"));
  EXPECT_EQ(errorTextOf(std::exception_ptr()), QStringLiteral("Unknown error"));
}

}  // namespace
}  // namespace palvex

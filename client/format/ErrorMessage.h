#pragma once

#include <QString>
#include <exception>

namespace palvex {

// The text form of an error:
// - a plain exception raised with a text (std::runtime_error and its subclasses):
//   "Exception: " followed by that text;
// - any other std::exception: what() is its text form, so the application's own error types
//   (ApiException, VornCryptoException, ...) return "ClassName(detail): message" there;
// - anything that is not a std::exception: "Unknown error".
QString errorTextOf(const std::exception& error);
QString errorTextOf(const std::exception_ptr& error);

// The text shown to the user: the text form without its class prefix, unless the text spans
// several lines or nothing follows the prefix; at most kShownErrorLength characters, a longer one
// cut with an ellipsis (a service's message or an entry's name can be of any length).
inline constexpr qsizetype kShownErrorLength = 200;
QString errorMessageOf(const std::exception& error);
QString errorMessageOf(const std::exception_ptr& error);
QString errorMessageFromText(const QString& textForm);
// A text cut to kShownErrorLength characters, the last of them an ellipsis.
QString shownErrorText(QString text);

}  // namespace palvex

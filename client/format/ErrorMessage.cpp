/*
 * Builds the text of an error that the user sees, in three steps. errorTextOf gives the error's
 * text form, errorMessageFromText drops everything up to the first ": ", and shownErrorText caps
 * the length.
 */
#include "ErrorMessage.h"

#include <stdexcept>

namespace palvex {

QString errorTextOf(const std::exception& error) {
  if (dynamic_cast<const std::runtime_error*>(&error))
    return QStringLiteral("Exception: ") + QString::fromUtf8(error.what());
  return QString::fromUtf8(error.what());
}

QString errorTextOf(const std::exception_ptr& error) {
  if (!error) return QStringLiteral("Unknown error");
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return errorTextOf(e);
  } catch (...) {
    return QStringLiteral("Unknown error");
  }
}

// For example, "ApiException(404): Not found" gives "Not found", while "Foo: " keeps the whole
// text because nothing follows the separator.
QString errorMessageFromText(const QString& textForm) {
  const qsizetype separator = textForm.indexOf(QStringLiteral(": "));
  if (separator >= 0 && !textForm.contains(QLatin1Char('\n'))) {
    QString rest = textForm.mid(separator + 2);
    if (!rest.isEmpty()) return rest;
  }
  return textForm;
}

QString shownErrorText(QString text) {
  if (text.size() <= kShownErrorLength) return text;
  // Cut between characters, never inside a surrogate pair.
  qsizetype keep = kShownErrorLength - 1;
  if (text.at(keep - 1).isHighSurrogate()) --keep;
  text.truncate(keep);
  return text + QChar(0x2026);
}

QString errorMessageOf(const std::exception& error) { return shownErrorText(errorMessageFromText(errorTextOf(error))); }

QString errorMessageOf(const std::exception_ptr& error) {
  return shownErrorText(errorMessageFromText(errorTextOf(error)));
}

}  // namespace palvex

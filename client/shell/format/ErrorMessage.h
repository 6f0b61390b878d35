#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

namespace palvex {

// Base of the application's own exceptions (ApiException, VornCryptoException and its
// subclasses). Each one fixes its text form at construction, e.g. "ApiException(404): Not
// found"; that form is what the error views show and what errorMessageOf cuts the class
// prefix from.
class Error : public std::exception {
public:
    explicit Error(QString textForm);

    const QString& textForm() const noexcept { return m_textForm; }
    const char* what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_textForm;
    QByteArray m_utf8;
};

// The text form of any error: an Error's own; "Exception: " and the text for any other
// std::exception (a plain exception raised with a text, such as std::runtime_error); "Unknown
// error" for something that is not a std::exception at all.
QString errorTextOf(const std::exception& error);
QString errorTextOf(const std::exception_ptr& error);

// The text shown to the user: the text form without its class prefix, unless the text spans
// several lines or nothing follows the prefix.
QString errorMessageOf(const std::exception& error);
QString errorMessageOf(const std::exception_ptr& error);
QString errorMessageFromText(const QString& textForm);

} // namespace palvex

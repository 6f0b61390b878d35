#pragma once

#include <QString>

#include <exception>
#include <stdexcept>
#include <optional>
#include <string>

namespace palvex {

// The error of every service call, shown to the user by the screens.
class ApiException : public std::exception {
public:
    explicit ApiException(QString message, std::optional<int> statusCode = std::nullopt)
        : m_message(std::move(message)), m_statusCode(statusCode), m_what(toString().toStdString())
    {
    }

    const QString &message() const { return m_message; }
    std::optional<int> statusCode() const { return m_statusCode; }

    // "ApiException(<status or null>): <message>"
    QString toString() const
    {
        return QStringLiteral("ApiException(")
            + (m_statusCode ? QString::number(*m_statusCode) : QStringLiteral("null")) + QStringLiteral("): ")
            + m_message;
    }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    std::optional<int> m_statusCode;
    std::string m_what;
};

// An answer inside the success range whose shape is not the one the call relies on.
class UnexpectedAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace palvex

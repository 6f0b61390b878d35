#pragma once

#include <QString>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace palvex {

// The error of every service call, shown to the user by the screens.
class ApiException : public std::exception {
 public:
  explicit ApiException(QString message, std::optional<int> statusCode = std::nullopt)
      : message_(std::move(message)), statusCode_(statusCode), what_(toString().toStdString()) {}

  const QString& message() const { return message_; }
  std::optional<int> statusCode() const { return statusCode_; }

  // "ApiException(<status or null>): <message>"
  QString toString() const {
    return QStringLiteral("ApiException(") + (statusCode_ ? QString::number(*statusCode_) : QStringLiteral("null")) +
           QStringLiteral("): ") + message_;
  }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  QString message_;
  std::optional<int> statusCode_;
  std::string what_;
};

// An answer inside the success range whose shape is not the one the call relies on.
class UnexpectedAnswerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace palvex

#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <ostream>

#include "RunTask.h"

// Readable values in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QJsonObject& object, std::ostream* out) {
  *out << QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}
inline void PrintTo(const QJsonArray& array, std::ostream* out) {
  *out << QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString();
}

namespace palvex::testing {

// The state tests' name for running a task to its end; gives up after `timeoutMs`.
template <typename T>
T await(QCoro::Task<T>&& task, int timeoutMs = 20000) {
  return test::runSync(std::move(task), std::chrono::milliseconds(timeoutMs));
}

template <typename T>
T await(QCoro::Task<T>& task, int timeoutMs = 20000) {
  return await(std::move(task), timeoutMs);
}

}  // namespace palvex::testing

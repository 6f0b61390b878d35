#pragma once

#include "app/Page.h"

namespace palvex {

// Where a completed login lands until the home shell takes its place.
class SignedInPage : public Page {
  Q_OBJECT
 public:
  explicit SignedInPage(QString username, QWidget* parent = nullptr);
  const QString& username() const { return username_; }

 private:
  QString username_;
};

}  // namespace palvex

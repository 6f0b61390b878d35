#pragma once

#include "app/Page.h"

namespace palvex {

// The first page of every start. It stands in for the sign-in screens until they exist: the
// backdrop with the logo.
class LoginPage : public Page {
  Q_OBJECT
 public:
  explicit LoginPage(QWidget* parent = nullptr);
};

}  // namespace palvex

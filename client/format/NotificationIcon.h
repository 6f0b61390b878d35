#pragma once

#include <QString>

namespace palvex {

// Code point in the "MaterialIcons" font for a notification's icon name; a missing or
// unknown name gives the notification bell.
char32_t notificationIcon(const QString& iconName);

}  // namespace palvex

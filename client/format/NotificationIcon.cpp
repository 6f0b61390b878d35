/*
 * Maps notification icon names from the service to MaterialIcons code points through a fixed
 * table.
 */
#include "NotificationIcon.h"

#include <array>
#include <utility>

#include "IconCodes.h"

namespace palvex {

char32_t notificationIcon(const QString& iconName) {
  static constexpr std::array<std::pair<const char*, char32_t>, 10> icons{{
      {"fa-gift", Icons::cardGiftcard},
      {"fa-info-circle", Icons::infoOutline},
      {"fa-warning", Icons::warningAmber},
      {"fa-exclamation-triangle", Icons::warningAmber},
      {"fa-check", Icons::checkCircleOutline},
      {"fa-download", Icons::download},
      {"fa-upload", Icons::upload},
      {"fa-user", Icons::personOutline},
      {"fa-shield", Icons::shield},
      {"fa-file", Icons::insertDriveFile},
  }};
  // The match is linear, exact and case-sensitive. Two warning names share one glyph, and an empty
  // or unknown name falls through to the bell.
  for (const auto& [name, codePoint] : icons) {
    if (iconName == QLatin1String(name)) return codePoint;
  }
  return Icons::notificationsNone;
}

}  // namespace palvex

#include "NotificationIcon.h"

#include <array>
#include <utility>

namespace palvex {

char32_t notificationIcon(const QString& iconName)
{
    static constexpr std::array<std::pair<const char*, char32_t>, 10> icons{{
        {"fa-gift", 0xE13E},
        {"fa-info-circle", 0xE33D},
        {"fa-warning", 0xF02A0},
        {"fa-exclamation-triangle", 0xF02A0},
        {"fa-check", 0xE15A},
        {"fa-download", 0xF6DF},
        {"fa-upload", 0xF026B},
        {"fa-user", 0xE497},
        {"fa-shield", 0xF379},
        {"fa-file", 0xF12D},
    }};
    for (const auto& [name, codePoint] : icons) {
        if (iconName == QLatin1String(name))
            return codePoint;
    }
    return 0xF0027;
}

} // namespace palvex

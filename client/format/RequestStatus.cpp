/*
 * Converts RequestStatus values to and from text.
 */
#include "RequestStatus.h"

#include <array>
#include <utility>

namespace palvex {

QString toString(RequestStatus status) {
  static constexpr std::array<const char*, 6> names{"pending",  "accepted",   "rejected",
                                                    "uploaded", "downloaded", "insufficientTokens"};
  // The names are indexed by the enum's value, so their order must follow it; at() throws
  // std::out_of_range for a value of 6 or more.
  return QStringLiteral("RequestStatus.") + QLatin1String(names.at(static_cast<size_t>(status)));
}

RequestStatus parseRequestStatus(const QString& text) {
  static constexpr std::array<std::pair<const char*, RequestStatus>, 6> known{{
      {"pending", RequestStatus::pending},
      {"accepted", RequestStatus::accepted},
      {"rejected", RequestStatus::rejected},
      {"uploaded", RequestStatus::uploaded},
      {"downloaded", RequestStatus::downloaded},
      {"insufficient_tokens", RequestStatus::insufficientTokens},
  }};
  // Matching is case-insensitive, so "INSUFFICIENT_TOKENS" matches, and any unknown text reads as
  // pending.
  const QString lower = text.toLower();
  for (const auto& [name, status] : known) {
    if (lower == QLatin1String(name)) return status;
  }
  return RequestStatus::pending;
}

}  // namespace palvex

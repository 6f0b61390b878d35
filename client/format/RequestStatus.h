#pragma once

#include <QString>

namespace palvex {

// The order is part of the contract: screens pick labels by index.
enum class RequestStatus { pending, accepted, rejected, uploaded, downloaded, insufficientTokens };

// "RequestStatus." followed by the member's name.
QString toString(RequestStatus status);

// Reads the service's status text; anything unknown counts as pending.
RequestStatus parseRequestStatus(const QString& text);

}  // namespace palvex

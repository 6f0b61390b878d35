#pragma once

#include <QString>

namespace palvex {

// Whether a token from outside can go into a request header as it is: printable ASCII and
// blanks only. A carriage return or line feed would end the header and start one the service
// did not send; other controls and non-ASCII text have no place in a token.
bool isValidHeaderValue(const QString& value);

}  // namespace palvex

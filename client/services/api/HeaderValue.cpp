/*
 * Rejects any character outside 0x20 to 0x7E; an empty value passes.
 */
#include "api/HeaderValue.h"

namespace palvex {

bool isValidHeaderValue(const QString& value) {
  for (const QChar c : value) {
    if (c.unicode() < 0x20 || c.unicode() > 0x7E) {
      return false;
    }
  }
  return true;
}

}  // namespace palvex

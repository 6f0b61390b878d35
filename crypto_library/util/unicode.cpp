/*
 * Decodes and encodes UTF-8 and builds a canonical comparison key. canonical_key decodes each
 * sequence with decode_utf8 and expands it through decompose, which uses arithmetic for Hangul
 * syllables and a table lookup otherwise. It then reorders each run of combining marks by
 * combining_class. Both lookups binary-search tables from the included file, so those tables must
 * stay sorted by code point.
 */
#include "util/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vorn {
namespace {

struct Decomposition {
  char32_t cp;
  std::uint16_t offset;
  std::uint8_t length;
};

struct CombiningClass {
  char32_t first;
  char32_t last;
  std::uint8_t ccc;
};

#include "util/unicode_tables.inc"

constexpr char32_t kHangulFirst = 0xAC00, kHangulLast = 0xD7A3;
constexpr char32_t kLeadFirst = 0x1100, kVowelFirst = 0x1161, kTrailFirst = 0x11A7;
constexpr char32_t kVowels = 21, kTrails = 28;

// upper_bound finds the first range starting after cp, and one step back gives the last range
// starting at or before it. A code point in no range has class 0. The ranges must be sorted by
// first and must not overlap.
std::uint8_t combining_class(char32_t cp) {
  const auto* end = std::end(kCombiningClasses);
  const auto* it = std::upper_bound(std::begin(kCombiningClasses), end, cp,
                                    [](char32_t c, const CombiningClass& range) { return c < range.first; });
  if (it == std::begin(kCombiningClasses)) return 0;
  --it;
  return cp <= it->last ? it->ccc : 0;
}

void decompose(char32_t cp, std::u32string& out) {
  if (cp >= kHangulFirst && cp <= kHangulLast) {
    // Hangul syllables decompose by arithmetic, with 588 = 21 * 28. For 0xAC01 the index is 1,
    // giving lead 0x1100 + 1/588 = 0x1100 and vowel 0x1161 + (1 % 588)/28 = 0x1161; since 1 % 28
    // is 1, the trail is 0x11A8.
    const char32_t index = cp - kHangulFirst;
    out += kLeadFirst + index / (kVowels * kTrails);
    out += kVowelFirst + (index % (kVowels * kTrails)) / kTrails;
    // A trail index of 0 means no final consonant, so only two jamo are written.
    if (index % kTrails != 0) out += kTrailFirst + index % kTrails;
    return;
  }
  const auto* end = std::end(kDecompositions);
  const auto* it = std::lower_bound(std::begin(kDecompositions), end, cp,
                                    [](const Decomposition& d, char32_t c) { return d.cp < c; });
  if (it == end || it->cp != cp) {
    out += cp;
    return;
  }
  // The entry's offset and length pick its decomposition out of the shared pool.
  out.append(kDecompositionPool + it->offset, it->length);
}

}  // namespace

// s[i] is read before any size check, so i must be below s.size(). For example, C3 A9 gives (0x03
// << 6) | 0x29 = 0xE9 with length 2. C0 80 gives 0, which is below the minimum 0x80, so it is
// rejected as overlong.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Expects a valid scalar value; anything at or above 0x10000 takes the four-byte form.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string canonical_key(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(utf8, i, cp);
    if (len == 0) {
      // A byte that does not decode, such as 0xFF, becomes 0xDCFF. Only that one byte is skipped,
      // so decoding resumes at the next byte.
      out += 0xDC00 + static_cast<unsigned char>(utf8[i]);
      ++i;
      continue;
    }
    decompose(cp, out);
    i += len;
  }
  // Canonical order: each run of marks sorted by class, stably, between characters of class 0.
  for (std::size_t start = 0; start < out.size();) {
    if (combining_class(out[start]) == 0) {
      ++start;
      continue;
    }
    std::size_t end = start;
    while (end < out.size() && combining_class(out[end]) != 0) ++end;
    // The sort is stable, so marks of equal class keep their written order, which canonical
    // equivalence relies on.
    std::stable_sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.begin() + static_cast<std::ptrdiff_t>(end),
                     [](char32_t a, char32_t b) { return combining_class(a) < combining_class(b); });
    start = end;
  }
  return out;
}

}  // namespace vorn

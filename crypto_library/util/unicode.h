#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// The length of the UTF-8 sequence at `s[i]` and its code point in `cp`; 0 when the bytes there
// are not one (cut, overlong, a surrogate or beyond U+10FFFF).
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp);

void append_utf8(std::string& out, char32_t cp);

// The same text for every canonically equivalent spelling of `utf8` (its canonical
// decomposition, marks in canonical order), so two names that show alike and differ only in how
// their accents are composed compare equal: "café" written with U+00E9 or with "e" and U+0301.
// A byte that is not UTF-8 stands for itself (as U+DC80..U+DCFF), so such names stay apart.
std::u32string canonical_key(std::string_view utf8);

}  // namespace vorn

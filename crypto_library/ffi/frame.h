#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/result.h"

// The C boundary shared by every entry point: string conversion, the process-wide last-error
// slot and the frame of the newer entry points.
namespace vorn {

// A null pointer gives `FfiNullPointer`, bytes that are not UTF-8 give `FfiInvalidUtf8`;
// otherwise an owned copy of the text.
Result<std::string> read_c_string_arg(const char* pointer);

// A new NUL-terminated heap copy for the caller, who hands it back to vorn_free_string.
// A text holding a NUL byte gives a new empty string instead. Never null.
char* to_c_string(std::string_view text);

// A new heap copy of the bytes for the caller, who hands it back to vorn_free_bytes. Its length
// is kept in front of it, so the release can wipe it without being told the size. Never null,
// even for no bytes.
std::uint8_t* to_c_bytes(std::span<const std::uint8_t> bytes);

// Stores the error's message in the last-error slot ("KEM error:" messages masked).
void set_last_error(const CryptoError& error);
// Takes the message out of the slot, leaving it empty.
std::optional<std::string> take_last_error();

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `FfiNullPointer` when any of the out cells is null.
Result<void> check_out_pointers(std::initializer_list<char**> cells);

// The failing end of the newer frame: stores the message and gives the result code.
FfiResultCode fail_entry_point(const CryptoError& error);

// Runs the body of a newer entry point: a failure goes to the last-error slot and becomes its
// result code; success returns 0 and leaves the slot alone. Nothing unwinds past this frame.
template <class Body>
FfiResultCode run_entry_point(Body&& body) noexcept {
  try {
    Result<void> outcome = body();
    if (!outcome.ok()) return fail_entry_point(outcome.error());
    return 0;
  } catch (...) {
    return fail_entry_point(CryptoError::Internal("unexpected failure"));
  }
}

}  // namespace vorn

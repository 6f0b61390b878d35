/*
 * Carries either a value or a `CryptoError`, and adds macros that pass an error up to the caller.
 * A function returns a `T` or a `CryptoError`, and the converting constructors place it in the
 * variant. `VORN_TRY` and `VORN_TRY_ASSIGN` test `ok()` and return the moved error, which converts
 * into the caller's own `Result`.
 */
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "error/crypto_error.h"

namespace vorn {

// The library's result-or-error value: fallible functions return this instead of throwing.
template <class T>
class [[nodiscard]] Result {
 public:
  // The constraint keeps a `CryptoError` argument on the error constructor and a `Result` argument
  // on copy or move. Without it, when `T` can be built from a `CryptoError`, an error would be
  // stored as a value.
  template <class U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, CryptoError> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(CryptoError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // `std::get` throws `std::bad_variant_access` when an error is held instead, so check `ok()`
  // first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Precondition: `!ok()`.
  const CryptoError& error() const& { return std::get<1>(v_); }
  CryptoError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, CryptoError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  // A default-built `Result<void>` is success. `return {};` in a `Result<void>` function therefore
  // means no error.
  Result() = default;
  Result(CryptoError error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  // Precondition: `!ok()`. `e_` is dereferenced without a check.
  const CryptoError& error() const& { return *e_; }
  CryptoError&& error() && { return std::move(*e_); }

 private:
  std::optional<CryptoError> e_;
};

}  // namespace vorn

#define VORN_CONCAT_INNER(a, b) a##b
// The extra level expands `__LINE__` before the pasting. Without it the name would end in the
// literal text `__LINE__`.
#define VORN_CONCAT(a, b) VORN_CONCAT_INNER(a, b)

// Ends the enclosing function with the error of `expr` when it failed.
#define VORN_TRY(expr)                                                      \
  do {                                                                      \
    auto&& vorn_try_result_ = (expr);                                       \
    if (!vorn_try_result_.ok()) return std::move(vorn_try_result_).error(); \
  } while (0)

// `VORN_TRY_ASSIGN(auto x, f());` declares x with the value of f(), or returns its error.
#define VORN_TRY_ASSIGN(decl, expr) VORN_TRY_ASSIGN_IMPL(VORN_CONCAT(vorn_try_, __LINE__), decl, expr)
// This macro is not wrapped in do/while, so that `decl` stays in scope after it. Two uses on one
// line would declare the same temporary name.
#define VORN_TRY_ASSIGN_IMPL(tmp, decl, expr)   \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()

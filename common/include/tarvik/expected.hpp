// A small expected<T, E>: the result type of every fallible operation.
//
//   Result<T>          = Expected<T, Error>  (an error chain)
//   Expected<T, MyErr> = a result with a subsystem's own error type
//
// An Unexpected<U> of a typed error converts into Result<T> by becoming the
// root of a new chain, so `return unexpected(TokenizerError{...});` works in a
// function that returns Result<T>.
#pragma once

#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "tarvik/error.hpp"

namespace tarvik {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

class BadExpectedAccess : public std::logic_error {
 public:
  explicit BadExpectedAccess(const std::string& what) : std::logic_error(what) {}
};

namespace detail {
template <class E, class U>
E convert_error(U&& u) {
  if constexpr (std::is_constructible_v<E, U&&>) {
    return E(std::forward<U>(u));
  } else {
    static_assert(std::is_same_v<E, Error>, "error type not convertible");
    return Error::from(std::forward<U>(u));
  }
}
template <class E, class U>
concept ErrorConvertible =
    std::is_constructible_v<E, U> || (std::is_same_v<E, Error> && ErrorValue<std::decay_t<U>>);

template <class E>
std::string describe(const E& e) {
  if constexpr (std::is_same_v<E, Error>) {
    return e.to_string();
  } else if constexpr (HasMessage<E>) {
    return std::string(e.message());
  } else if constexpr (HasWhat<E>) {
    return std::string(e.what());
  } else {
    return "error";
  }
}
}  // namespace detail

template <class T, class E = Error>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  template <class U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Expected> &&
             !std::is_same_v<std::decay_t<U>, std::in_place_t>)
  Expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class U>
    requires detail::ErrorConvertible<E, U>
  Expected(Unexpected<U> u) : v_(std::in_place_index<1>, detail::convert_error<E>(std::move(u.error))) {}
  template <class... A>
  explicit Expected(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  void check() const {
    if (!has_value()) throw BadExpectedAccess("value of a failed result: " + detail::describe(std::get<1>(v_)));
  }
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  template <class U>
    requires detail::ErrorConvertible<E, U>
  Expected(Unexpected<U> u) : err_(std::in_place, detail::convert_error<E>(std::move(u.error))) {}

  bool has_value() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return has_value(); }
  void value() const {
    if (err_) throw BadExpectedAccess("value of a failed result: " + detail::describe(*err_));
  }
  E& error() & { return *err_; }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

template <class T = void>
using Result = Expected<T, Error>;

// Turns any result into a Result<T> whose error (if any) gains an outer
// context text.
template <class T, class E>
Result<T> with_context(Expected<T, E>&& r, std::string text) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  }
  if constexpr (std::is_same_v<E, Error>) {
    return unexpected(std::move(r).error().context(std::move(text)));
  } else {
    return unexpected(Error::from(std::move(r).error()).context(std::move(text)));
  }
}

// Turns a result with a typed error into a Result<T> (the typed error becomes
// the root of the chain).
template <class T, class E>
Result<T> to_result(Expected<T, E>&& r) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  }
  if constexpr (std::is_same_v<E, Error>) {
    return unexpected(std::move(r).error());
  } else {
    return unexpected(Error::from(std::move(r).error()));
  }
}

}  // namespace tarvik

// Early return on failure inside a function returning an Expected whose error
// type accepts the failed result's error. Evaluates to the value.
//   auto header = TARVIK_TRY(read_header(r));
#define TARVIK_TRY(...)                                              \
  ({                                                                 \
    auto&& tarvik_try_result_ = (__VA_ARGS__);                       \
    if (!tarvik_try_result_)                                         \
      return ::tarvik::unexpected(std::move(tarvik_try_result_).error()); \
    std::move(tarvik_try_result_).value();                           \
  })

// The same for results whose value is void.
#define TARVIK_TRY_VOID(...)                                         \
  do {                                                               \
    auto&& tarvik_try_result_ = (__VA_ARGS__);                       \
    if (!tarvik_try_result_)                                         \
      return ::tarvik::unexpected(std::move(tarvik_try_result_).error()); \
  } while (0)

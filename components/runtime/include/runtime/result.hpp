/*
 * Holds either a value or an error. Result<T, E> keeps them in one variant, and err() wraps an
 * error in Unexpected so that building a Result from it always picks the error side, even when T
 * and E are the same type. Result<void, E> keeps only an optional error and a failure flag. Each
 * accessor asserts that it reads the side actually held; with asserts off, std::get on the wrong
 * side of the variant throws std::bad_variant_access.
 */
#pragma once
// A small value-or-error type: errors are values, never exceptions across
// component boundaries.
#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace runtime {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> err(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // Takes anything T can be built from, such as a string literal for a std::string value. Result
  // itself and T are excluded so that the copy, move and plain T constructors are chosen for
  // those.
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Result> &&
                                              !std::is_same_v<std::decay_t<U>, T>>>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  // Index 0 holds the value and 1 the error. Building by index keeps the two apart when T and E
  // are one type.
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // A default-built Result<void, E> is a success.
  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : e_(std::in_place, std::move(u.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(failed_); return *e_; }
  const E& error() const& { assert(failed_); return *e_; }
  E&& error() && { assert(failed_); return std::move(*e_); }

 private:
  std::optional<E> e_;
  bool failed_ = false;
};

}  // namespace runtime

#pragma once
// A value built once, on first use, by any number of racing threads, and read
// without locks afterwards.
#include <mutex>
#include <optional>

namespace voxguess {

template <class T>
class Lazy {
 public:
  using Factory = T (*)();
  constexpr explicit Lazy(Factory make) : make_(make) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  const T& get() const {
    std::call_once(once_, [this] { value_.emplace(make_()); });
    return *value_;
  }
  const T& operator*() const { return get(); }
  const T* operator->() const { return &get(); }

 private:
  Factory make_;
  mutable std::once_flag once_;
  mutable std::optional<T> value_;
};

}  // namespace voxguess

#pragma once

#include <utility>

namespace platform {

// Deferred runs a callable when it goes out of scope, unless dismissed. Bring-up
// uses it to undo earlier steps on every failure path.
template <class F>
class [[nodiscard]] Deferred {
 public:
  explicit Deferred(F f) : fn(std::move(f)) {}
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    if (armed) {
      fn();
    }
  }
  // Dismiss disarms the guard: the success path keeps what was built.
  void Dismiss() { armed = false; }

 private:
  F fn;
  bool armed = true;
};

template <class F>
Deferred<F> Defer(F f) {
  return Deferred<F>(std::move(f));
}

}  // namespace platform

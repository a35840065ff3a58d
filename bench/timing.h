#pragma once
// Wall-clock timing for benchmarks that time an anchor next to our code in the
// same run.
#include <chrono>

namespace tovrik::bench {

// Seconds that one call of f takes.
template <class F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace tovrik::bench

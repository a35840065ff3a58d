#pragma once
// Wall-clock timing for benchmarks that time an anchor next to our code in the
// same run.
#include <chrono>
#include <fstream>
#include <string>

namespace tovrik::bench {

// Seconds that one call of f takes.
template <class F>
double seconds_of(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Resident memory of this process in megabytes: the current figure ("VmRSS") or its
// peak since the last reset ("VmHWM"); 0 where /proc is not there.
inline double resident_mb(const char* field = "VmRSS:") {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::string(field).size())) / 1024.0;
  return 0;
}

// Starts a new peak: the kernel's high-water mark is set back to the current size.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Megabytes the peak rose above the resident size at the start, while f ran once.
template <class F>
double peak_mb_of(F&& f) {
  reset_peak_memory();
  const double before = resident_mb();
  f();
  return resident_mb("VmHWM:") - before;
}

}  // namespace tovrik::bench

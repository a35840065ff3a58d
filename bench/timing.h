#pragma once
// Wall-clock timing for benchmarks that time an anchor next to our code in the
// same run.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

// The one-minute load average of the machine; 0 where /proc is not there. Other
// work on a shared machine slows a parallel side more than a serial anchor.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0.0;
  in >> one;
  return one;
}

// The middle value (the mean of the two middle ones for an even count); 0 when empty.
inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t h = values.size() / 2;
  return values.size() % 2 ? values[h] : 0.5 * (values[h - 1] + values[h]);
}

// Our side and its anchor timed alternately on the same input in the same run, one
// pair of seconds per iteration. The counters give both medians and spreads (the
// fastest and slowest run) in milliseconds, and the ratio of the medians.
struct Paired {
  std::vector<double> ours, anchor;

  void add(double ours_seconds, double anchor_seconds) {
    ours.push_back(ours_seconds);
    anchor.push_back(anchor_seconds);
  }
  void report(benchmark::State& state) const {
    auto ms = [](double s) { return 1e3 * s; };
    state.counters["ours_ms"] = ms(median_of(ours));
    state.counters["ours_min_ms"] = ms(*std::min_element(ours.begin(), ours.end()));
    state.counters["ours_max_ms"] = ms(*std::max_element(ours.begin(), ours.end()));
    state.counters["anchor_ms"] = ms(median_of(anchor));
    state.counters["anchor_min_ms"] = ms(*std::min_element(anchor.begin(), anchor.end()));
    state.counters["anchor_max_ms"] = ms(*std::max_element(anchor.begin(), anchor.end()));
    state.counters["ratio"] = median_of(ours) / median_of(anchor);
    state.counters["load1"] = load_average();
  }
};

}  // namespace tovrik::bench

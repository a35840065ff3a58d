#pragma once
// Topology cleanup: the outcome records.
#include <cstdint>
#include <string>
#include <vector>

namespace tovrik {

// One cleanup step as it ran.
struct StepReport {
  // The step's title as shown, e.g. "Merge duplicate vertices".
  std::string name;
  // How many items the step changed; 0 when it changed nothing.
  std::int64_t changed = 0;
};

// What a cleanup did, step by step in the order the steps ran.
struct CleanupReport {
  std::vector<StepReport> steps;
  // True when any step changed something.
  bool changed = false;
};

}  // namespace tovrik

#pragma once
// Guided automatic repair: the outcome records.
#include <string>
#include <vector>

#include "tovrik/mesh.h"

namespace tovrik {

// One log line of a repair. `status` is "done", "skipped" or "info".
struct RepairAction {
  std::string step;
  std::string status;
  std::string detail;
};

// The outcome of an automatic repair.
struct AutoRepairResult {
  // The repaired mesh.
  Mesh mesh;
  std::vector<RepairAction> log;

  // The log entries whose status is "done", in log order.
  std::vector<RepairAction> done() const {
    std::vector<RepairAction> out;
    for (const auto& action : log)
      if (action.status == "done") out.push_back(action);
    return out;
  }
};

}  // namespace tovrik

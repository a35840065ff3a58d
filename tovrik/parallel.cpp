#include "tovrik/parallel.h"

#include <omp.h>

namespace tovrik {

int parallel_threads() { return std::max(1, omp_get_max_threads()); }

AdaptiveTeams::AdaptiveTeams() : before_(omp_get_dynamic()) { omp_set_dynamic(1); }

AdaptiveTeams::~AdaptiveTeams() { omp_set_dynamic(before_); }

}  // namespace tovrik

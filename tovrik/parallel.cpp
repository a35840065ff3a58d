#include "tovrik/parallel.h"

#include <omp.h>

namespace tovrik {

int parallel_threads() { return std::max(1, omp_get_max_threads()); }

}  // namespace tovrik

#pragma once
// The screen selection's cache of triangle groups, declared for its source, its
// tests and its benchmark. The unit's interface is screen_select.h.
#include "tovrik/screen_select.h"

namespace tovrik {

// The position groups of a mesh's triangles, cached per mesh version.
struct FaceGroups {
  std::vector<std::int64_t> faces;   // face ids ordered by group, ascending within one
  std::vector<std::int64_t> starts;  // start of each group in `faces`, then faces.size()
  Points3 low;                       // per group: lowest corner of its triangle centres
  Points3 high;                      // per group: highest corner
  int cells = 1;                     // grid cells per axis
};
std::shared_ptr<const FaceGroups> _face_groups(vtkPolyData* mesh);

// Entries held by the face-group cache (for tests of its pruning).
std::size_t _face_group_cache_size();

}  // namespace tovrik

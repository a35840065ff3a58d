#pragma once
// Shared body of the mesh-reader fuzzers: the input becomes a file with the
// reader's suffix and goes through import_mesh. A refusal (MeshImportError) is the
// expected outcome for damaged input; anything else escaping is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <vtkObject.h>

#include "scratch_file.h"
#include "tovrik/geometry.h"

namespace tovrik::fuzzing {

inline int import_bytes(const std::uint8_t* data, std::size_t size, const char* suffix) {
  static const std::string path = [&] {
    vtkObject::GlobalWarningDisplayOff();
    return scratch_file("tovrik-fuzz", suffix).string();
  }();
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  try {
    ImportResult result = import_mesh(path);
    // Touch the result as a caller would.
    (void)result.mesh->GetNumberOfPoints();
  } catch (const MeshImportError&) {
  }
  return 0;
}

}  // namespace tovrik::fuzzing

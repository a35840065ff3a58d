// libFuzzer target: the STL reader of import_mesh.
#include "geometry_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tovrik::fuzzing::import_bytes(data, size, ".stl");
}

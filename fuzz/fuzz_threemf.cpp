// libFuzzer target: read_3mf on arbitrary bytes. Every input must end in a result or
// a ThreeMFError; anything else (a crash, another exception, a hang) is a finding.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "tovrik/threemf.h"

namespace {

// One file per fuzzing process, in memory-backed storage when there is some.
const std::filesystem::path& input_path() {
  static const std::filesystem::path path = [] {
    std::filesystem::path folder = std::filesystem::exists("/dev/shm") ? "/dev/shm"
                                                                       : std::filesystem::temp_directory_path();
    return folder / ("fuzz_threemf." + std::to_string(getpid()) + ".3mf");
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(input_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    tovrik::read_3mf(input_path());
  } catch (const tovrik::ThreeMFError&) {
  }
  return 0;
}

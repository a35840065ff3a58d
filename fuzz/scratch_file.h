#pragma once
// The one scratch file of a fuzzing process: each input is written there before the
// reader under test opens it. It lies in memory-backed storage when there is some,
// is named after the process so that parallel jobs do not meet, and is removed when
// the process ends normally (libFuzzer leaves through exit at the end of a run).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

namespace tovrik::fuzzing {

inline const std::filesystem::path& scratch_file(const std::string& stem, const std::string& suffix) {
  // Held for the whole process (never destroyed), so that the exit handler can still
  // read it after static objects are gone.
  static const std::filesystem::path* const path = [&] {
    const std::filesystem::path folder =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    return new std::filesystem::path(folder / (stem + "-" + std::to_string(::getpid()) + suffix));
  }();
  static const bool registered = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }) == 0;
  (void)registered;
  return *path;
}

}  // namespace tovrik::fuzzing

/*
 * Lowers the process's soft file-size limit around one callback and reports whether that callback
 * threw a system error.
 */
#include "support/file_limit.h"

#include <csignal>
#include <system_error>

#include <sys/resource.h>

namespace tovrik::testing {

bool fails_beyond_file_size(std::size_t bytes, const std::function<void()>& write) {
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Comes before the lower limit, because the signal's default action ends the process.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // The hard limit stays, so the soft one can be raised again without privileges.
  small.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &small);
  bool thrown = false;
  try {
    write();
  } catch (const std::system_error&) {
    thrown = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  return thrown;
}

}  // namespace tovrik::testing

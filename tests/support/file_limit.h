#pragma once
// A write that fails part-way, as it fails on a full disk.
#include <cstddef>
#include <functional>

namespace tovrik::testing {

// Runs `write` under a file-size limit of `bytes` (write() past it fails with EFBIG,
// SIGXFSZ ignored meanwhile) and restores the limit; true when `write` threw
// std::system_error.
bool fails_beyond_file_size(std::size_t bytes, const std::function<void()>& write);

}  // namespace tovrik::testing

#include "tovrik/scratch.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace tovrik::detail {

namespace {

// Arrays from this size on are kept for reuse by the thread that made them.
constexpr std::size_t _POOL_FROM = std::size_t{1} << 20;
// At most this many blocks and bytes are kept per thread; beyond that the smallest
// kept blocks are returned to the system.
constexpr std::size_t _POOL_BLOCKS = 6;
constexpr std::size_t _POOL_BYTES = std::size_t{1} << 30;

struct Block {
  void* memory;
  std::size_t bytes;
};

// Blocks already touched once, owned by one thread: reusing them costs no faults.
struct Pool {
  std::vector<Block> blocks;
  std::size_t held = 0;
  ~Pool() {
    for (const Block& b : blocks) std::free(b.memory);
  }
};

Pool& pool() {
  thread_local Pool p;
  return p;
}

// Huge pages are asked for from this size on (smaller ranges hold at most one).
constexpr std::size_t _HUGE_FROM = std::size_t{4} << 20;
constexpr std::uintptr_t _HUGE_PAGE = std::uintptr_t{2} << 20;

}  // namespace

void* scratch_allocate(std::size_t bytes, std::size_t& capacity) {
  capacity = 0;
  if (bytes >= _POOL_FROM) {
    Pool& p = pool();
    // The smallest kept block that is large enough.
    auto best = p.blocks.end();
    for (auto it = p.blocks.begin(); it != p.blocks.end(); ++it)
      if (it->bytes >= bytes && (best == p.blocks.end() || it->bytes < best->bytes)) best = it;
    if (best != p.blocks.end()) {
      const Block b = *best;
      p.blocks.erase(best);
      p.held -= b.bytes;
      capacity = b.bytes;
      return b.memory;
    }
    capacity = bytes;
  }
  void* memory = std::malloc(bytes);
  if (!memory) throw std::bad_alloc();
  prefer_huge_pages(memory, bytes);
  return memory;
}

void scratch_release(void* memory, std::size_t capacity) {
  if (!memory) return;
  if (capacity < _POOL_FROM || capacity > _POOL_BYTES) {
    std::free(memory);
    return;
  }
  Pool& p = pool();
  p.blocks.push_back({memory, capacity});
  p.held += capacity;
  while (p.blocks.size() > _POOL_BLOCKS || p.held > _POOL_BYTES) {
    auto smallest = std::min_element(p.blocks.begin(), p.blocks.end(),
                                     [](const Block& a, const Block& b) { return a.bytes < b.bytes; });
    p.held -= smallest->bytes;
    std::free(smallest->memory);
    p.blocks.erase(smallest);
  }
}

}  // namespace tovrik::detail

namespace tovrik {

void prefer_huge_pages(void* memory, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  if (!memory || bytes < detail::_HUGE_FROM) return;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (begin + detail::_HUGE_PAGE - 1) & ~(detail::_HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + bytes) & ~(detail::_HUGE_PAGE - 1);
  // Only a hint: a system without transparent huge pages refuses it, and the memory
  // then stays as it is.
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)memory;
  (void)bytes;
#endif
}

}  // namespace tovrik

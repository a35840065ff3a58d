#pragma once
// Large temporary arrays for the hot passes over whole meshes.
//
// Touching fresh memory for the first time costs a page fault per 4 KiB page, and on
// virtualised machines a fault can cost tens of microseconds: a 100 MB array made for
// one pass then costs more than the pass itself. Scratch arrays of a megabyte or more
// are therefore kept, once released, by the thread that made them (a few blocks, at
// most 1 GiB per thread) and handed out again to its next pass. Elements are left
// uninitialised. An array must be released on the thread that made it.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovrik {

// Asks the system to back the whole 2 MiB pages inside [memory, memory + bytes) with
// huge pages where it can, so that touching the range for the first time costs one
// fault per 2 MiB instead of one per 4 KiB. Call it on fresh memory before the first
// write; on memory already touched, on ranges below a few megabytes and where the
// system has no huge pages it does nothing. Contents are never changed.
void prefer_huge_pages(void* memory, std::size_t bytes);

// Resizes an Eigen array for a pass that fills it whole, with its fresh storage
// backed by huge pages (see above). Elements are left uninitialised, as by resize.
template <class Dense, class Index>
void resize_for_fill(Dense& array, Index rows, Index cols) {
  array.resize(rows, cols);
  prefer_huge_pages(array.data(), static_cast<std::size_t>(array.size()) * sizeof(*array.data()));
}

namespace detail {
void* scratch_allocate(std::size_t bytes, std::size_t& capacity);
void scratch_release(void* memory, std::size_t capacity);
}  // namespace detail

// The allocator of FillVector: blocks of a megabyte or more come from the scratch
// store above (kept by the thread that frees them and handed out again, so a pass
// reuses memory an earlier one touched; fresh blocks ask for huge pages), smaller
// ones from malloc. A vector so allocated may be freed on any thread. Elements that
// resize adds are left uninitialised for plain value types.
template <class T>
struct FillAllocator {
  using value_type = T;
  FillAllocator() = default;
  template <class U>
  FillAllocator(const FillAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    // The block's capacity is kept in a header in front of the elements.
    std::size_t capacity = 0;
    auto* block = static_cast<unsigned char*>(detail::scratch_allocate(n * sizeof(T) + HEADER, capacity));
    *reinterpret_cast<std::size_t*>(block) = capacity;
    return reinterpret_cast<T*>(block + HEADER);
  }
  void deallocate(T* memory, std::size_t) noexcept {
    auto* block = reinterpret_cast<unsigned char*>(memory) - HEADER;
    detail::scratch_release(block, *reinterpret_cast<std::size_t*>(block));
  }
  template <class U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const FillAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t HEADER = 64;
  static_assert(alignof(T) <= HEADER, "over-aligned element types are not supported");
};

// A vector for large tables of plain values that a pass fills after making them:
// resize(n) leaves the new elements uninitialised (assign and the value forms of
// resize still write their value), and its storage is reused scratch memory.
template <class T>
using FillVector = std::vector<T, FillAllocator<T>>;

template <class T>
class ScratchArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>,
                "scratch arrays hold plain values only");

 public:
  explicit ScratchArray(std::size_t size = 0) : size_(size) {
    if (size_ > 0) data_ = static_cast<T*>(detail::scratch_allocate(size_ * sizeof(T), mapped_));
  }
  ~ScratchArray() { detail::scratch_release(data_, mapped_); }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;
  ScratchArray(ScratchArray&& other) noexcept { swap(other); }
  ScratchArray& operator=(ScratchArray&& other) noexcept {
    swap(other);
    return *this;
  }
  void swap(ScratchArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes of the block behind data_
};

}  // namespace tovrik

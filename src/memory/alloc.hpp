// The module's own memory: every allocation of the library goes to mimalloc, never to the
// host process's malloc, and is freed by mimalloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvel {

// Alignment of Arrow buffers.
inline constexpr size_t kBufferAlignment = 64;

// Zero-size requests return a valid pointer. Returns nullptr when memory is exhausted.
void* alloc_aligned(size_t size, size_t alignment = kBufferAlignment) noexcept;
void* realloc_aligned(void* p, size_t new_size, size_t alignment = kBufferAlignment) noexcept;
void* alloc_zeroed_aligned(size_t size, size_t alignment = kBufferAlignment) noexcept;
void free_aligned(void* p) noexcept;

// An aligned block from the module's allocator.
struct FreeAligned {
  void operator()(uint8_t* p) const noexcept { free_aligned(p); }
};
using AlignedBytes = std::unique_ptr<uint8_t, FreeAligned>;

}  // namespace korvel

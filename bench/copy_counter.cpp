#include "copy_counter.h"

#include <cstddef>

namespace {
std::uint64_t countedBytes = 0;
}

// The linker's --wrap renames every reference to memcpy/memmove in this program to these
// and the originals to __real_*.
extern "C" {
void* __real_memcpy(void* dst, const void* src, std::size_t n);
void* __real_memmove(void* dst, const void* src, std::size_t n);

void* __wrap_memcpy(void* dst, const void* src, std::size_t n) {
  if (n >= quobel::bench::kCountedCopySize) countedBytes += n;
  return __real_memcpy(dst, src, n);
}

void* __wrap_memmove(void* dst, const void* src, std::size_t n) {
  if (n >= quobel::bench::kCountedCopySize) countedBytes += n;
  return __real_memmove(dst, src, n);
}
}

namespace quobel::bench {
std::uint64_t CountedCopyBytes() { return countedBytes; }
}  // namespace quobel::bench

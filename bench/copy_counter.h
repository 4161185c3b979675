#pragma once

#include <cstddef>
#include <cstdint>

namespace quobel::bench {

// Copies at least this long are counted; shorter ones are headers, keys and small strings.
inline constexpr std::size_t kCountedCopySize = 4096;

// Bytes moved by memcpy/memmove calls of kCountedCopySize bytes or more, made from code
// linked into this program (calls inside shared libraries are not seen). Only valid in a
// benchmark built with COUNT_COPIES; single-threaded use.
std::uint64_t CountedCopyBytes();

}  // namespace quobel::bench

#pragma once

// The operating system's view of the calling thread's stack.

#include <cstddef>
#include <string>

namespace quobel::util {

// One frame per line, innermost first, at most maxBytes long (cut mid-line
// if need be); empty where the platform offers no trace.
std::string CurrentStackTrace(std::size_t maxBytes);

}  // namespace quobel::util

#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.h"

namespace quobel::log {

// Where the logger puts its lines: standard output or error, a rotating log
// file, or a test's own sink. The logger calls Write once per line, one call
// at a time, under its lock; implementations need no locking of their own
// unless they are also written to from elsewhere.
class Writer {
 public:
  virtual ~Writer() = default;
  // Returns the number of bytes written, or why the line was lost.
  virtual util::Result<std::size_t> Write(std::string_view b) = 0;
};

}  // namespace quobel::log

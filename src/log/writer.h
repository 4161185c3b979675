#pragma once

#include <chrono>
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
  // Write of a line logged at `when`, for a writer that writes it later: a
  // rotating file judges its period by the time of the line, not of the write.
  virtual util::Result<std::size_t> WriteAt(std::string_view b,
                                            std::chrono::system_clock::time_point when) {
    (void)when;
    return Write(b);
  }
  // Returns once every line given to Write before the call is out; writers
  // that write at once have nothing to do.
  virtual void Flush() {}
  // For a caller with a thread of its own for its lines (a bulk writer), a
  // writer whose Write hands lines to a thread may take them on the caller's
  // thread instead, after the lines it holds, outside the logger's lock:
  // WritesHere says whether it does, WriteHere writes.
  virtual bool WritesHere() const { return false; }
  virtual util::Result<std::size_t> WriteHere(std::string_view b,
                                              std::chrono::system_clock::time_point when) {
    return WriteAt(b, when);
  }
};

}  // namespace quobel::log

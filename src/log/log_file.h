#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

// The operating-system seam of the rotating log file: one file opened for
// appending, its status, and closing it. log_file_posix.cpp implements it
// here; a Windows build replaces that one file.
namespace quobel::log::detail {

struct FileStatus {
  std::chrono::system_clock::time_point modified;
  // Empty where the file system records no creation time.
  std::optional<std::chrono::system_clock::time_point> created;
};

// Owned by one arFile and used under its lock; not thread-safe by itself.
class LogFile {
 public:
  virtual ~LogFile() = default;
  // Writes all of `b` (retrying short writes) or fails.
  virtual util::Result<std::size_t> Write(std::string_view b) = 0;
  // The status of the open file (not of whatever its path names now).
  virtual util::Result<FileStatus> Stat() = 0;
  virtual util::Status Close() = 0;
};

// Opens `path` write-only for appending, creating it empty (permission bits
// 0666 before the umask) when it does not exist.
util::Result<std::unique_ptr<LogFile>> OpenAppend(const std::string& path);

}  // namespace quobel::log::detail

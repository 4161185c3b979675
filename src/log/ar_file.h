#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_file.h"
#include "log/writer.h"
#include "util/error.h"

namespace quobel::log {

// The calendar period of one log file; a new file starts at the first write
// whose local time falls outside the current file's period.
enum RotateType : int {
  RotateTypeDay = 0,     // "2024-05-01.log"
  RotateTypeHour = 1,    // ".2024050113.log"
  RotateTypeMinute = 2,  // ".202405011307.log"
  RotateTypeSecond = 3,  // ".20240501130742.log"
};

// Dated log files kept in the directory.
inline constexpr int DefaultRotateCount = 30;

// An append-only log file that moves to a new dated file when its period has
// passed and keeps the newest rotateCount dated log files of its directory.
// Every Write lists the directory and asks for the open file's status, by
// design: no result is cached between writes. Thread-safe: each Write runs
// under the file's own lock.
class arFile final : public Writer {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  ~arFile() override;
  arFile(const arFile&) = delete;
  arFile& operator=(const arFile&) = delete;

  // Rotates when due, then appends `b` to the current file. A failed rotation
  // writes nothing and returns its error; the next call starts over.
  util::Result<std::size_t> Write(std::string_view b) override;
  // As Write, with the period judged at `when` instead of the clock's now.
  util::Result<std::size_t> WriteAt(std::string_view b,
                                    std::chrono::system_clock::time_point when) override;
  void SetRotateCount(int count);
  // Test seam: the source of "now" for the period check and the new names.
  void SetClock(Clock clock);
  // Path of the current file.
  std::string Path() const;

 private:
  friend util::Result<std::shared_ptr<arFile>> newARFile(const std::string& path, RotateType rt,
                                                         Clock clock);
  arFile(std::string path, RotateType rt, Clock clock);

  util::Status open();
  // Under mu_.
  util::Result<std::size_t> writeLocked(std::string_view b,
                                        std::chrono::system_clock::time_point when);
  util::Status rotate(std::chrono::system_clock::time_point now);
  std::chrono::system_clock::time_point now() const;

  mutable std::mutex mu_;
  std::string path_;
  std::unique_ptr<detail::LogFile> fh_;
  RotateType rt_;
  int rotateCount_ = DefaultRotateCount;
  Clock clock_;
  // Stands in for the creation time where the file system records none.
  std::chrono::system_clock::time_point modifiedAtOpen_;
};

// Opens (creating directory and file when missing) `path` for appending.
// An empty clock means the system clock.
util::Result<std::shared_ptr<arFile>> newARFile(const std::string& path, RotateType rt,
                                                arFile::Clock clock = {});

struct DirEntry {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
};

// The dated log files of `dir` (regular files named as a RotateType names
// them), oldest modification time first. Other entries are not listed, so the
// clean-up never touches files or folders that are not the client's own.
util::Result<std::vector<DirEntry>> sortDirFiles(const std::string& dir);

// The creation time that the file system records, to the second; empty where
// it records none.
std::optional<std::chrono::sys_seconds> FileCreateTime(const detail::FileStatus& st);

}  // namespace quobel::log

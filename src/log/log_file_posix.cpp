/*
 * Implements the log file seam on POSIX file descriptors. OpenAppend hands a fresh descriptor to a
 * PosixLogFile, which owns it until Close or the destructor gives it back. A descriptor of -1
 * marks the closed state, in which Write fails. System failures come back as an error naming the
 * operation, the path and the reason.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "log/log_file.h"

namespace quobel::log::detail {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Adds both parts in nanoseconds, then cuts to the system clock's tick: with microsecond ticks, 1
// s and 2500 ns become 1000002.
TimePoint fromTimespec(std::int64_t sec, std::uint32_t nsec) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(sec) +
                                                                   std::chrono::nanoseconds(nsec)));
}

// Takes the error number by value, so building the text cannot change it.
util::Error sysError(const char* op, const std::string& path, int err) {
  return util::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

class PosixLogFile final : public LogFile {
 public:
  PosixLogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixLogFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  util::Result<std::size_t> Write(std::string_view b) override {
    if (fd_ < 0) return util::Fail("write " + path_ + ": file already closed");
    std::size_t done = 0;
    // If a write takes 6 of 10 bytes, the next starts at offset 6 with 4 left.
    while (done < b.size()) {
      const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::Fail(sysError("write", path_, errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  util::Result<FileStatus> Stat() override {
    // statx is the one call that reports the birth time; ext4, xfs, btrfs and
    // tmpfs record it, others leave STATX_BTIME out of the mask.
    struct statx stx {};
    if (::statx(fd_, "", AT_EMPTY_PATH, STATX_MTIME | STATX_BTIME, &stx) == 0) {
      FileStatus st;
      st.modified = fromTimespec(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
      if (stx.stx_mask & STATX_BTIME) {
        st.created = fromTimespec(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
      }
      return st;
    }
    // Without a usable statx, fstat supplies the modification time and `created` stays empty.
    if (errno != ENOSYS && errno != EINVAL) return util::Fail(sysError("stat", path_, errno));
    struct stat sb {};
    if (::fstat(fd_, &sb) != 0) return util::Fail(sysError("stat", path_, errno));
    FileStatus st;
    st.modified = fromTimespec(sb.st_mtim.tv_sec, static_cast<std::uint32_t>(sb.st_mtim.tv_nsec));
    return st;
  }

  util::Status Close() override {
    // Cleared before closing, so the destructor cannot close a number that another file may have
    // received since; a second Close succeeds and does nothing.
    const int fd = fd_;
    fd_ = -1;
    // The descriptor is gone even when close reports an error; never retry.
    if (fd >= 0 && ::close(fd) != 0) return util::Fail(sysError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

util::Result<std::unique_ptr<LogFile>> OpenAppend(const std::string& path) {
  int fd;
  do {
    // O_APPEND moves each write to the current end of the file.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return util::Fail(sysError("open", path, errno));
  return std::make_unique<PosixLogFile>(fd, path);
}

}  // namespace quobel::log::detail

/*
 * Implements the log file seam on Win32 file handles. OpenAppend opens or creates the file and
 * gives the handle to a WinLogFile, which owns it until Close or the destructor releases it.
 * INVALID_HANDLE_VALUE marks the closed state, in which Write fails. Failed system calls become
 * errors that name the operation and the path.
 */
#include <windows.h>

#include <cstdint>
#include <string>

#include "log/log_file.h"
#include "util/wide_win.h"

namespace quobel::log::detail {
namespace {

using TimePoint = std::chrono::system_clock::time_point;

// FILETIME counts 100 ns steps from 1601-01-01; the system clock counts from 1970.
TimePoint fromFileTime(const FILETIME& ft) {
  constexpr std::int64_t kUnixEpochIn100ns = 116444736000000000LL;
  const std::int64_t ticks = static_cast<std::int64_t>(
      (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  // For example, 116444736010000000 ticks leave 10000000 steps after the subtraction, one second
  // into 1970.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>(ticks - kUnixEpochIn100ns)));
}

util::Error winError(const char* op, const std::string& path, DWORD code) {
  return util::Error(std::string(op) + " " + path + ": " + util::WindowsErrorText(code));
}

class WinLogFile final : public LogFile {
 public:
  WinLogFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~WinLogFile() override {
    if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
  }

  util::Result<std::size_t> Write(std::string_view b) override {
    if (h_ == INVALID_HANDLE_VALUE) return util::Fail("write " + path_ + ": file already closed");
    std::size_t done = 0;
    while (done < b.size()) {
      const std::size_t left = b.size() - done;
      // WriteFile takes a 32-bit length, so a 2.5 GiB buffer goes out as 1, 1 and 0.5 GiB.
      const DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
      DWORD n = 0;
      if (::WriteFile(h_, b.data() + done, chunk, &n, nullptr) == 0) {
        return util::Fail(winError("write", path_, ::GetLastError()));
      }
      // Advances by what was really written, so a short write continues with the rest.
      done += n;
    }
    return done;
  }

  util::Result<FileStatus> Stat() override {
    FILETIME created{};
    FILETIME modified{};
    if (::GetFileTime(h_, &created, nullptr, &modified) == 0) {
      return util::Fail(winError("stat", path_, ::GetLastError()));
    }
    FileStatus st;
    st.modified = fromFileTime(modified);
    st.created = fromFileTime(created);
    return st;
  }

  util::Status Close() override {
    HANDLE h = h_;
    // Marked closed before CloseHandle runs, so even after a failure the destructor does not close
    // the handle again; a second Close returns success.
    h_ = INVALID_HANDLE_VALUE;
    if (h != INVALID_HANDLE_VALUE && ::CloseHandle(h) == 0) {
      return util::Fail(winError("close", path_, ::GetLastError()));
    }
    return {};
  }

 private:
  HANDLE h_;
  std::string path_;
};

}  // namespace

// Append access without general write access makes writes land at the end of the file, and
// FILE_READ_ATTRIBUTES is what GetFileTime needs in Stat. OPEN_ALWAYS keeps the contents of an
// existing file.
util::Result<std::unique_ptr<LogFile>> OpenAppend(const std::string& path) {
  // Shared for deletion and renaming as a POSIX file is: the clean-up of old
  // logs and a reader must not fail because this process has one open.
  HANDLE h = ::CreateFileW(util::WidenUtf8(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return util::Fail(winError("open", path, ::GetLastError()));
  return std::make_unique<WinLogFile>(h, path);
}

}  // namespace quobel::log::detail

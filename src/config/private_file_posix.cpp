/*
 * Writes a file that only its owner can read or write, using POSIX calls. The order matters: the
 * file is opened and emptied, its mode is narrowed, and only then does content go in.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "config/private_file.h"

namespace quobel::config {
namespace {

util::Error SysError(const std::string& op, const std::string& path, int err) {
  return util::Error(op + " " + path + ": " + std::generic_category().message(err));
}

}  // namespace

util::Status WriteOwnerOnlyFile(const std::string& path, const std::string& content) {
  // The mode argument applies only when the file is created.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return util::Fail(SysError("open", path, errno));
  // An existing file keeps its old mode through open(); narrow it before writing.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return util::Fail(SysError("chmod", path, err));
  }
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal interrupted the call before any byte was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return util::Fail(SysError("write", path, err));
    }
    // write() may accept less than asked: if 4 of 10 bytes go out, the next pass sends the
    // remaining 6.
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return util::Fail(SysError("close", path, errno));
  return {};
}

}  // namespace quobel::config

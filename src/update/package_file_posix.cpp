/*
 * Keeps a download in a raw POSIX descriptor and turns each failed call in Create, Write and Close
 * into an error with the errno text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "update/package_file.h"

namespace quobel::update {
namespace {

std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace

util::Result<std::unique_ptr<PackageFile>> PackageFile::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::Fail("open " + path + ": " + errnoText());
  return std::unique_ptr<PackageFile>(new PackageFile(fd));
}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

util::Status PackageFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Fail("write: " + errnoText());
    }
    // write may accept only part: of 10 bytes with 4 taken, the loop goes round again with the
    // last 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::Status PackageFile::Close() {
  int fd = fd_;
  // Cleared first, so that the destructor never closes the descriptor a second time.
  fd_ = -1;
  if (::fsync(fd) != 0) {
    // Taken before close, which may overwrite errno.
    std::string why = errnoText();
    ::close(fd);
    return util::Fail("fsync: " + why);
  }
  if (::close(fd) != 0) return util::Fail("close: " + errnoText());
  return {};
}

}  // namespace quobel::update

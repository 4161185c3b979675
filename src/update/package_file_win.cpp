#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "update/package_file.h"
#include "util/wide_win.h"

namespace quobel::update {
namespace {

std::string errnoText() { return std::error_code(errno, std::generic_category()).message(); }

}  // namespace

util::Result<std::unique_ptr<PackageFile>> PackageFile::Create(const std::string& path) {
  // Binary, or the C runtime would turn every "\n" of the package into "\r\n".
  int fd = ::_wopen(util::WidenUtf8(path).c_str(),
                    _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return util::Fail("open " + path + ": " + errnoText());
  return std::unique_ptr<PackageFile>(new PackageFile(fd));
}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::_close(fd_);
}

util::Status PackageFile::Write(std::string_view data) {
  while (!data.empty()) {
    const unsigned chunk = data.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(data.size());
    const int n = ::_write(fd_, data.data(), chunk);
    if (n < 0) return util::Fail("write: " + errnoText());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::Status PackageFile::Close() {
  int fd = fd_;
  fd_ = -1;
  // _commit is FlushFileBuffers: the data is on the disk before the swap.
  if (::_commit(fd) != 0) {
    std::string why = errnoText();
    ::_close(fd);
    return util::Fail("fsync: " + why);
  }
  if (::_close(fd) != 0) return util::Fail("close: " + errnoText());
  return {};
}

}  // namespace quobel::update

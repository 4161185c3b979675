#pragma once

// The file into which a package is downloaded. Owned by one thread.

#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quobel::update {

class PackageFile {
 public:
  // Creates or truncates `path` for reading and writing, permission bits 0666
  // before the umask.
  static util::Result<std::unique_ptr<PackageFile>> Create(const std::string& path);

  // Closes without flushing to disk if still open; the file stays.
  ~PackageFile();
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Writes all of `data` or fails.
  util::Status Write(std::string_view data);
  // Flushes the contents to the disk and closes; a swap must not install a
  // file whose data could still be lost.
  util::Status Close();

 private:
  explicit PackageFile(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quobel::update

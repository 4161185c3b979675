#include <filesystem>
#include <system_error>

#include "update/executable_path.h"

namespace quobel::update {
namespace {

util::Result<std::string> readExecutablePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return util::Fail("readlink /proc/self/exe: " + ec.message());
  return p.string();
}

const util::Result<std::string>& startPath() {
  static const util::Result<std::string> path = readExecutablePath();
  return path;
}

// Takes the path before main runs, while the file is still where it started.
[[maybe_unused]] const bool kReadAtStart = (startPath(), true);

}  // namespace

const util::Result<std::string>& ExecutablePath() { return startPath(); }

}  // namespace quobel::update

/*
 * Reads the id file, trims it and returns what is left; when nothing is left or the file cannot be
 * read, derives an id from the clock and tries to store it for the next call. Nothing is cached in
 * memory, so the id stays the same only while the file does.
 */
#include "tunnel/client_id.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

namespace quobel::tunnel {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::string content;
  char buf[512];
  // The last, partial chunk makes read fail, so gcount tells whether bytes still have to be
  // appended.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    content.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  return content;
}

std::string trimSpace(const std::string& s) {
  constexpr const char* kSpace = " \t\n\v\f\r";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// For example, nanos 1 gives 0000000000000001 followed by 5a3c96e1f0b4d729.
std::string makeClientId(std::int64_t nanos) {
  auto n = static_cast<std::uint64_t>(nanos);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(n),
                static_cast<unsigned long long>(n ^ kClientIdMask));
  return buf;
}

void writeClientId(const fs::path& path, const std::string& id) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return;
    out << id;
    if (!out.flush()) return;
  }
  // The stream is closed by now, so the mode is set on the finished file.
  std::error_code ignored;
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace, ignored);
}

std::int64_t systemNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string getOrCreateClientId(const fs::path& dir,
                                const std::function<std::int64_t()>& nowNanos) {
  const fs::path path = dir / kClientIdFileName;
  if (auto content = readWholeFile(path)) {
    std::string id = trimSpace(*content);
    // A file holding only whitespace counts as missing and is overwritten below.
    if (!id.empty()) return id;
  }
  std::string id = makeClientId(nowNanos());
  writeClientId(path, id);
  return id;
}

// An empty directory joined with the file name leaves a bare relative path.
std::string getOrCreateClientId() { return getOrCreateClientId(fs::path(), systemNanos); }

}  // namespace quobel::tunnel

#include <windows.h>

#include <string>

#include "update/executable_path.h"
#include "util/wide_win.h"

namespace quobel::update {
namespace {

util::Result<std::string> readExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return util::Fail("GetModuleFileName: " + util::WindowsErrorText(::GetLastError()));
    // A full buffer may hold a cut path: try again with a larger one.
    if (n < buf.size()) {
      buf.resize(n);
      return util::NarrowToUtf8(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

const util::Result<std::string>& startPath() {
  static const util::Result<std::string> path = readExecutablePath();
  return path;
}

// Taken before main runs, like the POSIX side, so both read the same moment.
[[maybe_unused]] const bool kReadAtStart = (startPath(), true);

}  // namespace

const util::Result<std::string>& ExecutablePath() { return startPath(); }

}  // namespace quobel::update

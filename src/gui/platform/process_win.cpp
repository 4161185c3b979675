#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "gui/platform/process.h"
#include "util/wide_win.h"

namespace quobel::gui {
namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted when it holds a blank or a quote or is empty, backslashes doubled
// only where a quote follows them.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(const std::vector<std::string>& args) {
  std::wstring line;
  for (const auto& a : args) {
    if (!line.empty()) line.push_back(L' ');
    line += quoteArgument(util::WidenUtf8(a));
  }
  return line;
}

}  // namespace

util::Status StartProcess(const std::string& path, const std::vector<std::string>& args) {
  const std::wstring program = util::WidenUtf8(path);
  std::wstring line = commandLine(args);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // No handles are inherited: the new process opens its own files and console.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return util::Fail("CreateProcess " + path + ": " + util::WindowsErrorText(::GetLastError()));
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return {};
}

void ExitProcess(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quobel::gui

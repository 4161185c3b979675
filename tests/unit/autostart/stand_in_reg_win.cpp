// A stand-in for the system's reg tool, steered by its environment:
//   QUOBEL_STAND_IN_EXIT    its exit code (default 0)
//   QUOBEL_STAND_IN_STDOUT  bytes to write to standard output, in hex
//   QUOBEL_STAND_IN_STDERR  then bytes to write to standard error, in hex
//   QUOBEL_STAND_IN_ECHO    when set, first each argument in UTF-8 and "\n"
//   QUOBEL_STAND_IN_SIGNAL  a handle value: set the event it names, if this
//                           process holds it (it then leaked into the tool)
// Hex keeps bytes that are not text (a foreign code page) intact.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::wstring env(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  v.resize(::GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

std::string fromHex(const std::wstring& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::string pair{static_cast<char>(hex[i]), static_cast<char>(hex[i + 1])};
    out.push_back(static_cast<char>(std::strtoul(pair.c_str(), nullptr, 16)));
  }
  return out;
}

std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
  return s;
}

void write(DWORD which, const std::string& bytes) {
  DWORD done = 0;
  if (!bytes.empty()) {
    ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &done,
                nullptr);
  }
}

}  // namespace

int main() {
  if (const std::wstring h = env(L"QUOBEL_STAND_IN_SIGNAL"); !h.empty()) {
    ::SetEvent(reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(std::wcstoull(h.c_str(), nullptr, 10))));
  }
  if (!env(L"QUOBEL_STAND_IN_ECHO").empty()) {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::string echo;
    for (int i = 1; i < argc; ++i) echo += utf8(argv[i]) + "\n";
    ::LocalFree(argv);
    write(STD_OUTPUT_HANDLE, echo);
  }
  write(STD_OUTPUT_HANDLE, fromHex(env(L"QUOBEL_STAND_IN_STDOUT")));
  write(STD_ERROR_HANDLE, fromHex(env(L"QUOBEL_STAND_IN_STDERR")));
  return static_cast<int>(std::wcstoul(env(L"QUOBEL_STAND_IN_EXIT").c_str(), nullptr, 10));
}

/*
 * Converts text by calling the Windows conversion twice, first to measure and then to fill a
 * string of that size; error texts are fetched wide and go through the same narrowing.
 */
#include "util/wide_win.h"

#include <windows.h>

namespace quobel::util {

std::wstring WidenUtf8(std::string_view utf8) {
  // The conversion call treats a zero length as an error, so empty text returns here.
  if (utf8.empty()) return {};
  // With an explicit length the count includes no terminator, so it is the string's exact size.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
  return wide;
}

std::string NarrowToUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n,
                        nullptr, nullptr);
  return utf8;
}

std::string WindowsErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // Windows allocates the buffer, which LocalFree must release; inserts such as %1 stay as text
  // because no arguments are passed.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  // For a code without a system message, such as 99999, this gives "Windows error 99999".
  if (text.empty()) return "Windows error " + std::to_string(code);
  return NarrowToUtf8(text);
}

}  // namespace quobel::util

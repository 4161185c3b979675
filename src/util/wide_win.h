#pragma once

// UTF-8 text to and from Windows' UTF-16 (wide) strings, for the platform
// files that call the wide Windows APIs so that any path works whatever the
// system's code page. Pure functions, any thread.

#include <string>
#include <string_view>

namespace quobel::util {

// Invalid UTF-8 becomes U+FFFD.
std::wstring WidenUtf8(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string NarrowToUtf8(std::wstring_view wide);
// The text of a Windows error code (GetLastError), in UTF-8, without the
// trailing line end.
std::string WindowsErrorText(unsigned long code);

}  // namespace quobel::util

#pragma once

#include <string_view>

namespace quobel::util {

// Well-formed UTF-8 as the Unicode standard defines it: no stray continuation
// bytes, no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view s);

}  // namespace quobel::util

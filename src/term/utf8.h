#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quobel::term {

// The code points of UTF-8 text; each byte that does not begin a valid
// sequence becomes one U+FFFD.
std::u32string DecodeUtf8(std::string_view text);
std::string EncodeUtf8(std::u32string_view text);
// Appends one code point's UTF-8; a surrogate or a value beyond Unicode
// becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

// `text` followed by blanks up to `chars` characters (code points, as
// DecodeUtf8 counts them), not screen columns; longer text is kept whole.
std::string PadChars(std::string_view text, std::size_t chars);

}  // namespace quobel::term

/*
 * Validates in one pass: the lead byte gives the sequence length and, for four lead values, a
 * narrower range for the second byte.
 */
#include "util/utf8.h"

#include <cstddef>

namespace quobel::util {

bool IsUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80;  // bounds of the second byte
    unsigned char hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      // E0 80 80 would be an overlong U+0000.
      if (b == 0xE0) lo = 0xA0;
      // ED A0 80 would be the surrogate U+D800.
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      // F4 90 80 80 would be U+110000.
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The text ends inside this sequence.
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace quobel::util

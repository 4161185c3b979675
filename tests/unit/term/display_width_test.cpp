#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <sstream>
#include <string>

#include "term/cell_grid.h"

namespace quobel::term {
namespace {

struct WidthCase {
  const char* what;
  char32_t first;
  char32_t last;
  int width;  // DisplayWidth of every code point from first to last
};

std::string hex(char32_t ch) {
  std::ostringstream s;
  s << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(ch);
  return s.str();
}

// `shown`: the characters have a glyph, so GlyphWidth agrees; otherwise it
// is -1, which each console shows as a blank.
void expectWidths(std::span<const WidthCase> cases, bool shown) {
  for (const WidthCase& c : cases) {
    for (char32_t ch = c.first; ch <= c.last; ++ch) {
      EXPECT_EQ(DisplayWidth(ch), c.width) << c.what << " " << hex(ch);
      EXPECT_EQ(GlyphWidth(ch), shown ? c.width : -1) << c.what << " " << hex(ch);
    }
  }
}

// Both systems' dashboards lay a row out with the same widths as a UTF-8
// terminal on Linux; these are where a table of their own once parted from it.
TEST(DisplayWidthTest, AssignedCharactersTakeTheColumnsOfAUtf8Terminal) {
  constexpr WidthCase kCases[] = {
      {"Arabic number signs show a glyph", 0x600, 0x605, 1},
      {"Arabic end of ayah", 0x6DD, 0x6DD, 1},
      {"Syriac abbreviation mark", 0x70F, 0x70F, 1},
      {"Arabic pound and piastre marks", 0x890, 0x891, 1},
      {"Arabic disputed end of ayah", 0x8E2, 0x8E2, 1},
      {"Kaithi number signs", 0x110BD, 0x110BD, 1},
      {"Kaithi number sign above", 0x110CD, 0x110CD, 1},
      {"circled numbers on black squares are wide", 0x3248, 0x324F, 2},
      {"Yijing hexagrams are wide", 0x4DC0, 0x4DFF, 2},
      {"Hangul medial vowels join the syllable before", 0xD7B0, 0xD7C6, 0},
      {"Hangul final consonants join the syllable before", 0xD7CB, 0xD7FB, 0},
      {"ASCII", 0x20, 0x7E, 1},
      {"combining acute accent", 0x301, 0x301, 0},
      {"CJK ideographs", 0x4E00, 0x4E0F, 2},
      {"emoji beyond the BMP", 0x1F600, 0x1F60F, 2},
  };
  expectWidths(kCases, true);
}

// A character with nothing to show takes one blank cell, never two.
TEST(DisplayWidthTest, ControlAndUnassignedCodePointsHaveNoWidth) {
  constexpr WidthCase kCases[] = {
      {"C0 controls", 0x1, 0x1F, 0},
      {"DEL and C1 controls", 0x7F, 0x9F, 0},
      {"unassigned Greek", 0x378, 0x379, 0},
      {"unassigned after the symbols for legacy computing", 0x1FBFA, 0x1FBFF, 0},
      {"noncharacters", 0xFFFE, 0xFFFF, 0},
      {"last plane's end", 0x10FFFE, 0x10FFFF, 0},
      {"beyond Unicode", 0x110000, 0x110000, 0},
  };
  expectWidths(kCases, false);
}

}  // namespace
}  // namespace quobel::term

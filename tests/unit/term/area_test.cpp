/*
 * Checks how an area writes text and blanks into a CellGrid. The table-driven cases print a string
 * at a position and compare whole rows, so a stray write elsewhere in the grid fails too. The
 * other tests look at colours, at an area set off from the grid's origin and at formatted
 * printing. An area draws straight into the grid given to its constructor, so areas on one grid
 * overwrite each other's cells.
 */
#include "term/area.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "term/cell_grid.h"

namespace quobel::term {
namespace {

using namespace std::string_view_literals;

// The characters of row y, 0 for the right half of a wide character.
std::u32string rowCells(const CellGrid& g, int y) {
  std::u32string out;
  for (int x = 0; x < g.Width(); ++x) out.push_back(g.At(x, y).Ch);
  return out;
}

struct PrintCase {
  const char* name;
  int x;
  int y;
  std::string text;
  std::u32string_view row0;
  std::u32string_view row1;
};

class PrintTest : public testing::TestWithParam<PrintCase> {};

TEST_P(PrintTest, WritesOneCharacterPerCellWithoutWrapping) {
  const PrintCase& c = GetParam();
  CellGrid grid(8, 2);
  // The area covers the whole grid, so the positions in the cases are grid positions as well.
  area a(grid, 0, 0, 8, 2, ColorWhite, ColorDefault);
  a.Print(ColorGreen, c.x, c.y, c.text);
  EXPECT_EQ(rowCells(grid, 0), c.row0);
  EXPECT_EQ(rowCells(grid, 1), c.row1);
}

// The sv suffix keeps the full length of a literal; a plain pointer would end at the first zero
// cell. With 工 at x = -1 the left half is off the screen, yet column 0 still gets the 0 of the
// right half and the next character lands in column 1.
INSTANTIATE_TEST_SUITE_P(
    Cells, PrintTest,
    testing::Values(
        PrintCase{"Ascii", 1, 0, "abc", U" abc    "sv, U"        "sv},
        PrintCase{"WideTakesTwoCells", 0, 0, "工具x", U"工\0具\0x   "sv, U"        "sv},
        PrintCase{"ZeroWidthAdvancesOne", 0, 1, "e\u0301x", U"        "sv, U"e\u0301x     "sv},
        PrintCase{"LeftOfScreenSkipped", -2, 0, "abcd", U"cd      "sv, U"        "sv},
        PrintCase{"RightEdgeCutsNoWrap", 6, 0, "abcd", U"      ab"sv, U"        "sv},
        PrintCase{"WideAtLastColumnKeepsFirstHalf", 7, 0, "工", U"       工"sv, U"        "sv},
        PrintCase{"WideHalfLeftOfScreen", -1, 0, "工a", U"\0a      "sv, U"        "sv},
        PrintCase{"RowBelowScreenSkipped", 0, 2, "abc", U"        "sv, U"        "sv},
        PrintCase{"RowAboveScreenSkipped", 0, -1, "abc", U"        "sv, U"        "sv},
        PrintCase{"InvalidByteIsReplacement", 0, 0,
                  "a\xFF"
                  "b",
                  U"a\uFFFDb     "sv, U"        "sv}),
    [](const testing::TestParamInfo<PrintCase>& info) { return info.param.name; });

TEST(AreaTest, PrintUsesForegroundOnDefaultBackground) {
  CellGrid grid(4, 1);
  area a(grid, 0, 0, 4, 1, ColorWhite, ColorBlue);
  a.Clear();
  a.Print(ColorRed | AttrBold, 1, 0, "工");
  EXPECT_EQ(grid.At(0, 0), (Cell{U' ', ColorWhite, ColorBlue}));
  // The background is the default and not the area's blue, and both halves of 工 carry the same
  // colours.
  EXPECT_EQ(grid.At(1, 0), (Cell{U'工', ColorRed | AttrBold, ColorDefault}));
  EXPECT_EQ(grid.At(2, 0), (Cell{0, ColorRed | AttrBold, ColorDefault}));
  EXPECT_EQ(grid.At(3, 0), (Cell{U' ', ColorWhite, ColorBlue}));
}

TEST(AreaTest, OffsetAreaClearsOnlyItsCellsInsideTheScreen) {
  CellGrid grid(5, 3);
  area whole(grid, 0, 0, 5, 3, ColorGreen, ColorDefault);
  whole.Print(ColorGreen, 0, 0, "aaaaa");
  whole.Print(ColorGreen, 0, 1, "bbbbb");
  whole.Print(ColorGreen, 0, 2, "ccccc");

  // Reaches past the right and bottom edges of the screen.
  area part(grid, 3, 1, 10, 10, ColorYellow, ColorRed);
  part.Clear();
  // Column 1 of the area is 3 + 1 = 4 on the screen, the last one, so x shows and y and z are
  // dropped.
  part.Print(ColorCyan, 1, 0, "xyz");
  EXPECT_EQ(grid.RowText(0), "aaaaa");
  EXPECT_EQ(grid.RowText(1), "bbb x");
  EXPECT_EQ(grid.RowText(2), "ccc  ");
  EXPECT_EQ(grid.At(3, 2), (Cell{U' ', ColorYellow, ColorRed}));
  EXPECT_EQ(grid.At(2, 2).Fg, ColorGreen);
}

TEST(AreaTest, APrintfFormatsThenPrints) {
  CellGrid grid(12, 1);
  area a(grid, 0, 0, 12, 1, ColorWhite, ColorDefault);
  a.APrintf(ColorWhite, 0, 0, "[{}] {}", 7, "箱");
  // 箱 takes columns 4 and 5, which leaves six of the twelve cells blank.
  EXPECT_EQ(rowCells(grid, 0), U"[7] 箱\0      "sv);
}

}  // namespace
}  // namespace quobel::term

#pragma once

#include <fmt/format.h>

#include <atomic>
#include <string_view>
#include <utility>

#include "term/attr.h"
#include "term/cell_grid.h"

namespace quobel::term {

// A rectangle of the screen with its default colours. Cells that fall outside
// the screen are skipped and nothing wraps.
//
// Threading: the drawing thread alone calls Clear, Print and APrintf; another
// thread may change w and h meanwhile, each in one atomic step. The screen
// must outlive the area.
class area {
 public:
  area(CellGrid& screen, int x, int y, int w, int h, Attr fgColor, Attr bgColor)
      : x(x), y(y), w(w), h(h), fgColor(fgColor), bgColor(bgColor), screen_(screen) {}

  // Fills the area with blanks in fgColor on bgColor.
  void Clear();

  // Writes `text` from cell (x + col, y + row) rightwards in `fg` on the
  // default background: a wide character fills two cells (the second holds no
  // character), a character of width 0 takes one.
  void Print(Attr fg, int col, int row, std::string_view text);

  template <class... Args>
  void APrintf(Attr fg, int col, int row, fmt::format_string<Args...> format, Args&&... args) {
    Print(fg, col, row, fmt::format(format, std::forward<Args>(args)...));
  }

  const int x;
  const int y;
  std::atomic<int> w;
  std::atomic<int> h;
  const Attr fgColor;
  const Attr bgColor;

 private:
  CellGrid& screen_;
};

}  // namespace quobel::term

#pragma once

#include <string>
#include <vector>

#include "term/attr.h"

namespace quobel::term {

// One cell of the screen. Ch 0 marks the right half of the wide character in
// the cell to its left.
struct Cell {
  char32_t Ch = U' ';
  Attr Fg = ColorDefault;
  Attr Bg = ColorDefault;

  friend bool operator==(const Cell&, const Cell&) = default;
};

// The screen's back buffer: a grid of cells that drawing writes into and that
// a Terminal shows. Not thread-safe; one thread draws.
class CellGrid {
 public:
  CellGrid() = default;
  CellGrid(int width, int height);

  int Width() const { return width_; }
  int Height() const { return height_; }
  bool Contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }

  // Blanks every cell; negative sizes count as 0.
  void Resize(int width, int height);
  // Does nothing for a cell outside the grid.
  void Set(int x, int y, const Cell& cell);
  // The cell at (x, y), which must be inside the grid.
  const Cell& At(int x, int y) const { return cells_[static_cast<size_t>(y * width_ + x)]; }

  // Row y as UTF-8, one character per cell, the right halves of wide
  // characters left out.
  std::string RowText(int y) const;

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

// Screen columns taken by `ch`: 2 for wide East Asian characters, 0 for
// combining marks and characters that have no width of their own (control
// characters and code points not assigned included), 1 for the rest: the C
// library's wcwidth in a UTF-8 locale, whatever locale the process runs in,
// on every system.
int DisplayWidth(char32_t ch);

// The same widths with the characters that have no glyph apart: 2 or 1, 0 for
// a mark that rides on the cell before it, -1 for a control character or a
// code point not assigned. Each system's console starts from these.
int GlyphWidth(char32_t ch);

}  // namespace quobel::term

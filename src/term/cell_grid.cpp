/*
 * Stores the cells row after row in one vector: in a grid 80 wide, cell (5, 2) has index 2 * 80 +
 * 5 = 165.
 */
#include "term/cell_grid.h"

#include <algorithm>

#include "term/utf8.h"

namespace quobel::term {

CellGrid::CellGrid(int width, int height) { Resize(width, height); }

void CellGrid::Resize(int width, int height) {
  // Clamped before the cast below, where a negative size would become a huge size_t.
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  cells_.assign(static_cast<size_t>(width_) * static_cast<size_t>(height_), Cell{});
}

void CellGrid::Set(int x, int y, const Cell& cell) {
  if (!Contains(x, y)) return;
  cells_[static_cast<size_t>(y * width_ + x)] = cell;
}

std::string CellGrid::RowText(int y) const {
  std::u32string row;
  for (int x = 0; x < width_; ++x) {
    if (At(x, y).Ch != 0) row.push_back(At(x, y).Ch);
  }
  return EncodeUtf8(row);
}

}  // namespace quobel::term

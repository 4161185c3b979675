/*
 * Turns positions relative to the area's corner into cell writes on the shared grid.
 */
#include "term/area.h"

#include "term/utf8.h"

namespace quobel::term {

void area::Clear() {
  // Copied once, so that a resize from another thread cannot change the bounds halfway through the
  // fill.
  const int width = w;
  const int height = h;
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      screen_.Set(x + col, y + row, Cell{U' ', fgColor, bgColor});
    }
  }
}

// Only the grid's edge cuts the text; w and h do not.
void area::Print(Attr fg, int col, int row, std::string_view text) {
  int cx = x + col;
  const int cy = y + row;
  for (char32_t ch : DecodeUtf8(text)) {
    screen_.Set(cx, cy, Cell{ch, fg, ColorDefault});
    if (DisplayWidth(ch) == 2) {
      screen_.Set(cx + 1, cy, Cell{0, fg, ColorDefault});
      cx += 2;
    } else {
      cx += 1;
    }
  }
}

}  // namespace quobel::term

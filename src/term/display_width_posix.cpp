#include "term/cell_grid.h"
#include "term/tty_screen.h"

namespace quobel::term {

// The terminal takes UTF-8: every character with a glyph can be shown.
int ConsoleCellWidth(char32_t ch) { return GlyphWidth(ch); }

}  // namespace quobel::term

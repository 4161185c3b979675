#include "term/cell_grid.h"
#include "term/curses_screen.h"

namespace quobel::term {

// wchar_t holds one UTF-16 unit here: a character beyond it shows as a blank,
// as one without a glyph does.
int ConsoleCellWidth(char32_t ch) { return ch > 0xFFFF ? -1 : GlyphWidth(ch); }

}  // namespace quobel::term

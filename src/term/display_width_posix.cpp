#include <cwchar>

#include "term/cell_grid.h"

namespace quobel::term {

int DisplayWidth(char32_t ch) {
  const int w = ::wcwidth(static_cast<wchar_t>(ch));
  return w < 0 ? 0 : w;
}

}  // namespace quobel::term

/*
 * Prepares curses for the dashboard, copies a grid of cells to the standard screen and polls for
 * input. Present walks each row through put, which reports how many columns it covered, and put
 * asks pairFor for the curses pair of the cell's colours. Pairs are created on first use and then
 * reused from a map.
 */
#include "term/curses_screen.h"

#include <algorithm>

namespace quobel::term {
namespace {

// How long curses waits for the rest of an escape sequence while holding the
// terminal's lock.
constexpr int kEscDelayMillis = 25;

// Curses counts its basic colours from 0, so ColorGreen (3) becomes 2. The result -1 means the
// terminal's default colour.
short cursesColor(Attr a) {
  const Attr c = ColorOf(a);
  if (c >= ColorBlack && c <= ColorWhite) return static_cast<short>(c - ColorBlack);
  return -1;
}

}  // namespace

CursesScreen::CursesScreen(SCREEN* screen) : screen_(screen) {
  raw();
  noecho();
  nonl();
  curs_set(0);
  set_escdelay(kEscDelayMillis);
  input_ = newpad(1, 1);
  keypad(input_, TRUE);
  nodelay(input_, TRUE);
  if (has_colors() && start_color() == OK) {
    colors_ = true;
    defaultColors_ = use_default_colors() == OK;
  }
}

CursesScreen::~CursesScreen() {
  // The pad and the terminal modes are dealt with while the screen still exists; delscreen frees
  // it last.
  delwin(input_);
  endwin();
  delscreen(screen_);
}

std::pair<int, int> CursesScreen::Size() const {
  int rows = 0;
  int cols = 0;
  getmaxyx(stdscr, rows, cols);
  return {cols, rows};
}

void CursesScreen::Present(const CellGrid& grid) {
  // The terminal and the grid can differ in size after a resize, so only the part they share is
  // drawn.
  auto [cols, rows] = Size();
  rows = std::min(rows, grid.Height());
  cols = std::min(cols, grid.Width());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols;) {
      int span = 1;
      put(grid, x, y, cols, span);
      x += span;
    }
  }
  wnoutrefresh(stdscr);
  doupdate();
}

std::optional<Event> CursesScreen::Read() {
  wint_t ch = 0;
  const int rc = wget_wch(input_, &ch);
  if (rc == OK) return KeyEvent(static_cast<char32_t>(ch));
  if (rc == KEY_CODE_YES) {
    return KindEvent(ch == KEY_RESIZE ? Event::Kind::Resize : Event::Kind::Other);
  }
  return std::nullopt;
}

short CursesScreen::pairFor(Attr fg, Attr bg) {
  if (!colors_) return 0;
  short f = cursesColor(fg);
  short b = cursesColor(bg);
  // Without default colours -1 is no valid colour, so white on black takes its place.
  if (!defaultColors_) {
    if (f < 0) f = COLOR_WHITE;
    if (b < 0) b = COLOR_BLACK;
  } else if (f < 0 && b < 0) {
    // Pair 0 already means default on default here, so no pair is spent on it.
    return 0;
  }
  const auto key = std::make_pair(f, b);
  if (auto it = pairs_.find(key); it != pairs_.end()) return it->second;
  // When no further pair can be made, the text falls back to pair 0 and nothing is cached.
  if (nextPair_ >= COLOR_PAIRS || init_pair(static_cast<short>(nextPair_), f, b) != OK) return 0;
  const auto pair = static_cast<short>(nextPair_++);
  pairs_.emplace(key, pair);
  return pair;
}

void CursesScreen::put(const CellGrid& grid, int x, int y, int cols, int& span) {
  const Cell& c = grid.At(x, y);
  wchar_t text[3] = {L' ', 0, 0};
  span = 1;
  // A right half normally falls within the span of its left one. One that gets here has no
  // drawable wide character before it and becomes a blank.
  const int width = c.Ch == 0 ? -1 : ConsoleCellWidth(c.Ch);
  const auto ch = static_cast<wchar_t>(c.Ch);
  if (width == 2) {
    // Half a wide character cannot be shown: a blank stands in for it.
    if (x + 1 < cols && grid.At(x + 1, y).Ch == 0) {
      text[0] = ch;
      span = 2;
    }
  } else if (width == 1) {
    text[0] = ch;
  } else if (width == 0) {
    text[1] = ch;  // a mark of no width rides on a blank
  }
  cchar_t cc;
  setcchar(&cc, text, IsBold(c.Fg) ? A_BOLD : A_NORMAL, pairFor(c.Fg, c.Bg), nullptr);
  mvwadd_wch(stdscr, y, x, &cc);
}

}  // namespace quobel::term

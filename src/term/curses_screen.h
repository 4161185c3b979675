#pragma once

// The curses side of Terminal, the same on every system: the screen set up for
// the dashboard (raw mode, no echo, hidden cursor, colours), a frame drawn with
// one refresh that sends only the cells that changed, and input read without
// waiting. Not thread-safe: Terminal calls it under its lock, and only between
// a successful newterm and Close.

#include <map>
#include <optional>
#include <utility>

#include "term/cell_grid.h"
#include "term/terminal.h"

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace quobel::term {

class CursesScreen {
 public:
  // Takes over `screen`, which newterm has just made the current one.
  explicit CursesScreen(SCREEN* screen);
  // Gives the console back as it was.
  ~CursesScreen();
  CursesScreen(const CursesScreen&) = delete;
  CursesScreen& operator=(const CursesScreen&) = delete;

  // Columns and rows.
  std::pair<int, int> Size() const;
  void Present(const CellGrid& grid);
  // A key or resize that has arrived; none when nothing is waiting.
  std::optional<Event> Read();

 private:
  short pairFor(Attr fg, Attr bg);
  // Writes cell (x, y); `span` receives the cells it covered.
  void put(const CellGrid& grid, int x, int y, int cols, int& span);

  SCREEN* screen_;
  WINDOW* input_ = nullptr;  // a pad: reading from it never refreshes the screen
  bool colors_ = false;
  bool defaultColors_ = false;
  std::map<std::pair<short, short>, short> pairs_;
  int nextPair_ = 1;
};

// The cells `ch` takes on this system's console: 2 or 1, 0 for a mark that
// rides on the cell before it, -1 for one that shows as a blank.
int ConsoleCellWidth(char32_t ch);

}  // namespace quobel::term

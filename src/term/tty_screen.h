#pragma once

// The POSIX console under Terminal: the terminal's control sequences come
// from its terminfo entry, and each frame is compared with the one before it
// here, so that only the cells that changed are sent, in one write. A full
// curses screen would keep three copies of the screen in its own wide cells
// (some 150 KiB each on a 132 x 40 console) for a dashboard that needs one.
//
// Not thread-safe: Terminal calls it under its lock. The descriptors must stay
// open until the screen is destroyed.

#include <termios.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "term/cell_grid.h"
#include "term/terminal.h"

namespace quobel::term {

class TtyScreen {
 public:
  // Takes over the console: raw mode, no echo, the alternate screen, hidden
  // cursor. Null when `type` (or $TERM where it is null) names no terminal in
  // the terminfo database, or one whose cursor cannot be placed.
  static std::unique_ptr<TtyScreen> Open(int inFd, int outFd, const char* type);
  // Gives the console back as it was.
  ~TtyScreen();
  TtyScreen(const TtyScreen&) = delete;
  TtyScreen& operator=(const TtyScreen&) = delete;

  // Columns and rows, as of the last resize event.
  std::pair<int, int> Size() const { return size_; }
  void Present(const CellGrid& grid);
  // A key or resize that has arrived; none when nothing is waiting. Waits a
  // moment for the rest of an escape or UTF-8 sequence that has begun.
  std::optional<Event> Read();

  // The control sequences this screen uses, from terminfo.
  struct Caps {
    std::string enter, leave;            // alternate screen (smcup, rmcup)
    std::string hideCursor, showCursor;  // civis, cnorm
    std::string clear, move;             // clear, cup
    std::string plain, bold, origPair;   // sgr0, bold, op
    std::string foreground, background;  // setaf, setab
    bool colors = false;                 // at least the eight basic colours
    bool lastCellScrolls = false;        // am without xenl
    bool moveInColor = false;            // msgr
    int rows = 0;                        // the entry's size, for a console that tells none
    int cols = 0;
  };

 private:
  struct Pen {
    short fg = -1;
    short bg = -1;
    bool bold = false;
    friend bool operator==(const Pen&, const Pen&) = default;
  };

  // What the console shows, a quarter of a CellGrid's size: the dashboard's
  // own back buffer is the other copy of the screen.
  class ShownGrid {
   public:
    int Width() const { return width_; }
    int Height() const { return height_; }
    void Resize(int width, int height);
    Cell At(int x, int y) const;
    void Set(int x, int y, const Cell& c);

   private:
    static std::uint32_t pack(const Cell& c);
    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint32_t> cells_;
  };

  TtyScreen(int inFd, int outFd, Caps caps, const termios& cooked);

  std::pair<int, int> consoleSize() const;
  bool refill(const CellGrid& grid, int x, int y, int cols);
  void moveTo(int x, int y);
  void use(const Pen& pen);
  Pen penFor(const Cell& c) const;
  void send();
  bool fill(int waitMillis);
  Event takeEscape();
  Event takeUtf8();

  const int in_;
  const int out_;
  const Caps caps_;
  std::pair<int, int> size_;
  ShownGrid front_;      // what the console shows
  std::string frame_;    // control sequences and text not yet written
  std::string pending_;  // input bytes not yet taken as an event
  int cursorX_ = -1;     // -1: not known
  int cursorY_ = -1;
  std::optional<Pen> pen_;  // none: not known
  termios cooked_{};        // the console's modes before Open
};

// The cells `ch` takes on this console: 2 or 1, 0 for a mark that rides on
// the cell before it, -1 for one that shows as a blank (a control character,
// one not assigned); the C library's wcwidth in a UTF-8 locale.
int ConsoleCellWidth(char32_t ch);

}  // namespace quobel::term

#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "term/cell_grid.h"

namespace quobel::term {

// The key code of Ctrl+C: the console runs in raw mode, so it is a key, not a
// signal.
inline constexpr char32_t KeyCtrlC = 0x03;

struct Event {
  enum class Kind {
    Key,     // Ch holds the character
    Resize,  // the console has a new size
    Error,   // the console can no longer be read; Message says why
    Closed,  // Close has been called
    Other,   // anything else (function keys and the like)
  };
  Kind kind = Kind::Other;
  char32_t Ch = 0;
  std::string Message;
};

inline Event KeyEvent(char32_t ch) {
  Event e;
  e.kind = Event::Kind::Key;
  e.Ch = ch;
  return e;
}

// An event that carries only its kind and, for an error, why.
inline Event KindEvent(Event::Kind kind, std::string message = {}) {
  Event e;
  e.kind = kind;
  e.Message = std::move(message);
  return e;
}

struct TerminalOptions {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  // Terminal type for the terminfo look-up; empty: $TERM.
  std::string type;
  // Descriptors whose writes are kept off the console while it is taken over
  // and shown once it is given back (see OutputHold); by default standard
  // output and standard error, where they are that console.
  std::vector<int> heldFds{1, 2};
};

// The console as a cell grid (terminfo on POSIX systems, the curses library's
// console driver on Windows): full screen, raw mode,
// no echo, hidden cursor. Present writes each frame with one refresh that
// sends only the cells that changed, which holds only while nothing else
// writes to the console: from Init to Close the process's own output to it
// is held back and written after the console has been restored.
//
// Threading: every operation may be called from any thread; they are
// serialised by one lock, which NextEvent holds only while it takes input that
// has already arrived, so a thread may wait in NextEvent while another draws.
// `in` and `out` must stay open until Close has returned and NextEvent has
// returned Closed.
class Terminal {
 public:
  explicit Terminal(TerminalOptions options = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Takes over the console. False when `in` or `out` is not a terminal or the
  // terminal type is unknown: Present and Size then have no effect and
  // NextEvent waits for Close.
  bool Init();
  // Columns and rows of the console; 0 and 0 without one.
  std::pair<int, int> Size();
  // Shows `grid` from the top-left corner, cut at the console's edges.
  void Present(const CellGrid& grid);
  // Waits for the next input event.
  Event NextEvent();
  // Restores the console; later calls do nothing.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quobel::term

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "term/output_hold.h"
#include "term/terminal.h"

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace quobel::term {

namespace {

// Bounds how late a resize is noticed: curses learns of it from a signal that
// may land on any thread, and reports it at the next read attempt.
constexpr int kPollMillis = 100;
// How long curses waits for the rest of an escape sequence while holding the
// lock.
constexpr int kEscDelayMillis = 25;

// The dashboard's texts are UTF-8; a console whose locale names another
// encoding would get them mangled anyway.
void useUtf8Ctype() {
  std::setlocale(LC_CTYPE, "");
  if (std::string_view(nl_langinfo(CODESET)) != "UTF-8") std::setlocale(LC_CTYPE, "C.UTF-8");
}

short cursesColor(Attr a) {
  const Attr c = ColorOf(a);
  if (c >= ColorBlack && c <= ColorWhite) return static_cast<short>(c - ColorBlack);
  return -1;
}

Event keyEvent(wint_t ch) {
  Event e;
  e.kind = Event::Kind::Key;
  e.Ch = static_cast<char32_t>(ch);
  return e;
}

Event kindEvent(Event::Kind kind, std::string message = {}) {
  Event e;
  e.kind = kind;
  e.Message = std::move(message);
  return e;
}

}  // namespace

struct Terminal::Impl {
  explicit Impl(TerminalOptions o) : options(std::move(o)) {}

  bool openScreen();
  void closeScreenOut();
  short pairFor(Attr fg, Attr bg);
  void put(const CellGrid& grid, int x, int y, int cols, int& span);

  const TerminalOptions options;
  std::mutex mu;  // guards everything below and every curses call
  std::condition_variable closedCv;
  SCREEN* screen = nullptr;
  std::FILE* screenOut = nullptr;  // curses' own copy of `out`, never held
  std::unique_ptr<OutputHold> hold;
  WINDOW* input = nullptr;  // a pad: reading from it never refreshes the screen
  bool open = false;        // curses is set up and not yet closed
  bool closed = false;
  bool drain = false;  // the last read took a key; more may be buffered already
  int emptyReads = 0;  // reads in a row that found the input readable but empty
  bool colors = false;
  bool defaultColors = false;
  std::map<std::pair<short, short>, short> pairs;
  int nextPair = 1;
};

// Curses draws through a descriptor of its own, so that standard output can
// be held even where `out` is standard output itself.
bool Terminal::Impl::openScreen() {
  std::fflush(options.out);
  const int fd = ::fcntl(fileno(options.out), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  screenOut = ::fdopen(fd, "w");
  if (screenOut == nullptr) {
    ::close(fd);
    return false;
  }
  hold = std::make_unique<OutputHold>(fd, options.heldFds);
  const char* termType = options.type.empty() ? nullptr : options.type.c_str();
  screen = newterm(termType, screenOut, options.in);
  if (screen != nullptr) return true;
  closeScreenOut();
  return false;
}

// After curses has restored the console: what was held goes out now.
void Terminal::Impl::closeScreenOut() {
  hold.reset();
  std::fclose(screenOut);
  screenOut = nullptr;
}

short Terminal::Impl::pairFor(Attr fg, Attr bg) {
  if (!colors) return 0;
  short f = cursesColor(fg);
  short b = cursesColor(bg);
  if (!defaultColors) {
    if (f < 0) f = COLOR_WHITE;
    if (b < 0) b = COLOR_BLACK;
  } else if (f < 0 && b < 0) {
    return 0;
  }
  const auto key = std::make_pair(f, b);
  if (auto it = pairs.find(key); it != pairs.end()) return it->second;
  if (nextPair >= COLOR_PAIRS || init_pair(static_cast<short>(nextPair), f, b) != OK) return 0;
  const auto pair = static_cast<short>(nextPair++);
  pairs.emplace(key, pair);
  return pair;
}

// Writes cell (x, y); `span` receives the cells it covered.
void Terminal::Impl::put(const CellGrid& grid, int x, int y, int cols, int& span) {
  const Cell& c = grid.At(x, y);
  wchar_t text[3] = {L' ', 0, 0};
  span = 1;
  if (c.Ch != 0) {
    const auto ch = static_cast<wchar_t>(c.Ch);
    const int width = ::wcwidth(ch);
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
    // A control character shows as a blank.
  }
  cchar_t cc;
  setcchar(&cc, text, IsBold(c.Fg) ? A_BOLD : A_NORMAL, pairFor(c.Fg, c.Bg), nullptr);
  mvwadd_wch(stdscr, y, x, &cc);
}

Terminal::Terminal(TerminalOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Terminal::~Terminal() { Close(); }

bool Terminal::Init() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->open || impl_->closed) return impl_->open;
  // Without a console on both sides there is nothing to take over; escape
  // sequences would only end up in a file or a pipe.
  if (isatty(fileno(impl_->options.in)) == 0 || isatty(fileno(impl_->options.out)) == 0) {
    return false;
  }
  useUtf8Ctype();
  if (!impl_->openScreen()) return false;
  raw();
  noecho();
  nonl();
  curs_set(0);
  set_escdelay(kEscDelayMillis);
  impl_->input = newpad(1, 1);
  keypad(impl_->input, TRUE);
  nodelay(impl_->input, TRUE);
  if (has_colors() && start_color() == OK) {
    impl_->colors = true;
    impl_->defaultColors = use_default_colors() == OK;
  }
  impl_->open = true;
  return true;
}

std::pair<int, int> Terminal::Size() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!impl_->open) return {0, 0};
  int rows = 0;
  int cols = 0;
  getmaxyx(stdscr, rows, cols);
  return {cols, rows};
}

void Terminal::Present(const CellGrid& grid) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (!impl_->open) return;
  int rows = 0;
  int cols = 0;
  getmaxyx(stdscr, rows, cols);
  rows = std::min(rows, grid.Height());
  cols = std::min(cols, grid.Width());
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols;) {
      int span = 1;
      impl_->put(grid, x, y, cols, span);
      x += span;
    }
  }
  wnoutrefresh(stdscr);
  doupdate();
}

Event Terminal::NextEvent() {
  {
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (!impl_->open) {
      impl_->closedCv.wait(lk, [&] { return impl_->closed; });
      return kindEvent(Event::Kind::Closed);
    }
  }
  const int fd = fileno(impl_->options.in);
  for (;;) {
    short revents = 0;
    bool drain = false;
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      drain = impl_->drain;
    }
    if (!drain) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, kPollMillis);
      if (n < 0 && errno != EINTR) {
        return kindEvent(Event::Kind::Error,
                         std::string("terminal input error: ") + std::strerror(errno));
      }
      if (n > 0) revents = p.revents;
    }

    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->closed) return kindEvent(Event::Kind::Closed);
    wint_t ch = 0;
    const int rc = wget_wch(impl_->input, &ch);
    if (rc == OK || rc == KEY_CODE_YES) {
      impl_->drain = true;
      impl_->emptyReads = 0;
      if (rc == OK) return keyEvent(ch);
      return kindEvent(ch == KEY_RESIZE ? Event::Kind::Resize : Event::Kind::Other);
    }
    impl_->drain = false;
    if ((revents & POLLHUP) != 0) return kindEvent(Event::Kind::Error, "terminal input closed");
    if ((revents & (POLLERR | POLLNVAL)) != 0) {
      return kindEvent(Event::Kind::Error, "terminal input error");
    }
    if ((revents & POLLIN) == 0) {
      impl_->emptyReads = 0;
      continue;
    }
    // Readable with nothing to read, twice in a row (once could be the tail of
    // a sequence that curses took): the input has ended.
    int pending = 0;
    if (::ioctl(fd, FIONREAD, &pending) != 0 || pending == 0) {
      if (++impl_->emptyReads >= 2) return kindEvent(Event::Kind::Error, "terminal input closed");
    }
  }
}

void Terminal::Close() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->open) {
    delwin(impl_->input);
    endwin();
    delscreen(impl_->screen);
    impl_->closeScreenOut();
    impl_->open = false;
  }
  impl_->closedCv.notify_all();
}

}  // namespace quobel::term

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "term/terminal.h"
#include "util/wide_win.h"

#define NCURSES_STATIC 1
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace quobel::term {

namespace {

// Bounds how late a resize is noticed: the console driver reports it at the
// next read attempt.
constexpr DWORD kPollMillis = 100;
// How long closing the console window waits for the program to shut down;
// Windows ends the process when the handler returns, and at the latest 5 s
// after the close.
constexpr auto kCloseWaitLimit = std::chrono::milliseconds(4500);
// curses' own console driver, for whatever TERM says: a Unix terminal type
// names nothing that this console understands.
constexpr const char* kConsoleDriver = "#win32con";
// How long curses waits for the rest of an escape sequence while holding the
// lock.
constexpr int kEscDelayMillis = 25;

bool isConsole(std::FILE* f) { return ::_isatty(::_fileno(f)) != 0; }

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

// What the console control handler shares with the terminal it serves. One
// per process, never destroyed: the handler's thread may still be returning
// when the terminal is gone.
struct ConsoleInterrupt {
  HANDLE wake = nullptr;             // set when `pending` is
  std::atomic<bool> pending{false};  // Ctrl+C, Ctrl+Break or a close not yet reported
  std::mutex mu;
  std::condition_variable closedCv;
  bool closed = false;  // guarded by mu; the terminal has given the console back
};

}  // namespace

struct Terminal::Impl {
  explicit Impl(TerminalOptions o) : options(std::move(o)) {}

  short pairFor(Attr fg, Attr bg);
  void put(const CellGrid& grid, int x, int y, int cols, int& span);

  const TerminalOptions options;
  std::mutex mu;  // guards everything below and every curses call
  std::condition_variable closedCv;
  SCREEN* screen = nullptr;
  WINDOW* input = nullptr;  // a pad: reading from it never refreshes the screen
  bool open = false;        // curses is set up and not yet closed
  bool closed = false;
  bool drain = false;                     // the last read took a key; more may be buffered already
  ConsoleInterrupt* interrupt = nullptr;  // the process's, while open
  UINT savedInputCp = 0;
  UINT savedOutputCp = 0;
  bool colors = false;
  bool defaultColors = false;
  std::map<std::pair<short, short>, short> pairs;
  int nextPair = 1;
};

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
  // wchar_t holds one UTF-16 unit here; a character beyond it shows as a blank.
  if (c.Ch != 0 && c.Ch <= 0xFFFF) {
    const auto ch = static_cast<wchar_t>(c.Ch);
    const bool control = c.Ch < 0x20 || (c.Ch >= 0x7F && c.Ch < 0xA0);
    const int width = control ? -1 : DisplayWidth(c.Ch);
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

namespace {

// The terminal whose console gets Ctrl+C, Ctrl+Break and the close of the
// console window; the console has one such handler for the process.
std::mutex activeMu;
ConsoleInterrupt* active = nullptr;  // guarded by activeMu

ConsoleInterrupt* processInterrupt() {
  static ConsoleInterrupt* const c = [] {
    auto* made = new ConsoleInterrupt;
    made->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return made;
  }();
  return c;
}

// Runs on a thread of its own that Windows starts for the event. Ctrl+C
// reaches the dashboard as the key it is on POSIX terminals; closing the
// window does too, and then waits for the program to shut down, since Windows
// ends the process as soon as this returns.
BOOL WINAPI onConsoleControl(DWORD event) {
  std::unique_lock<std::mutex> lk(activeMu);
  ConsoleInterrupt* c = active;
  if (c == nullptr) return FALSE;
  c->pending = true;
  ::SetEvent(c->wake);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    std::unique_lock<std::mutex> clk(c->mu);
    lk.unlock();
    c->closedCv.wait_for(clk, kCloseWaitLimit, [&] { return c->closed; });
  }
  return TRUE;
}

void setActive(ConsoleInterrupt* c) {
  std::lock_guard<std::mutex> lk(activeMu);
  active = c;
}

}  // namespace

Terminal::Terminal(TerminalOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Terminal::~Terminal() { Close(); }

bool Terminal::Init() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->open || impl_->closed) return impl_->open;
  // Without a console on both sides there is nothing to take over.
  if (!isConsole(impl_->options.in) || !isConsole(impl_->options.out)) return false;
  // The dashboard's texts are UTF-8, and so is what the console shows.
  impl_->savedInputCp = ::GetConsoleCP();
  impl_->savedOutputCp = ::GetConsoleOutputCP();
  ::SetConsoleCP(CP_UTF8);
  ::SetConsoleOutputCP(CP_UTF8);
  std::setlocale(LC_CTYPE, ".UTF-8");
  const std::string type = impl_->options.type.empty() ? kConsoleDriver : impl_->options.type;
  impl_->screen = newterm(type.c_str(), impl_->options.out, impl_->options.in);
  if (impl_->screen == nullptr) {
    ::SetConsoleCP(impl_->savedInputCp);
    ::SetConsoleOutputCP(impl_->savedOutputCp);
    return false;
  }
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
  impl_->interrupt = processInterrupt();
  {
    std::lock_guard<std::mutex> clk(impl_->interrupt->mu);
    impl_->interrupt->closed = false;
    impl_->interrupt->pending = false;
  }
  setActive(impl_->interrupt);
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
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
  const HANDLE in = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(impl_->options.in)));
  for (;;) {
    bool drain = false;
    {
      std::lock_guard<std::mutex> lk(impl_->mu);
      drain = impl_->drain;
    }
    if (!drain) {
      // The console handle is signalled while input events wait in it,
      // whatever their kind; curses takes them and may find no key.
      const HANDLE waits[2] = {in, impl_->interrupt->wake};
      const DWORD rc = ::WaitForMultipleObjects(2, waits, FALSE, kPollMillis);
      if (rc == WAIT_FAILED) {
        return kindEvent(Event::Kind::Error,
                         "terminal input error: " + util::WindowsErrorText(::GetLastError()));
      }
    }

    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->closed) return kindEvent(Event::Kind::Closed);
    if (impl_->interrupt->pending.exchange(false)) return keyEvent(KeyCtrlC);
    wint_t ch = 0;
    const int rc = wget_wch(impl_->input, &ch);
    if (rc == OK || rc == KEY_CODE_YES) {
      impl_->drain = true;
      if (rc == OK) return keyEvent(ch);
      return kindEvent(ch == KEY_RESIZE ? Event::Kind::Resize : Event::Kind::Other);
    }
    impl_->drain = false;
  }
}

void Terminal::Close() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->open) {
    ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
    setActive(nullptr);
    delwin(impl_->input);
    endwin();
    delscreen(impl_->screen);
    ::SetConsoleCP(impl_->savedInputCp);
    ::SetConsoleOutputCP(impl_->savedOutputCp);
    impl_->open = false;
    {
      std::lock_guard<std::mutex> clk(impl_->interrupt->mu);
      impl_->interrupt->closed = true;
    }
    impl_->interrupt->closedCv.notify_all();
  }
  impl_->closedCv.notify_all();
}

}  // namespace quobel::term

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <utility>

#include "term/curses_screen.h"
#include "term/terminal.h"
#include "util/wide_win.h"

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

bool isConsole(std::FILE* f) { return ::_isatty(::_fileno(f)) != 0; }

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

  const TerminalOptions options;
  std::mutex mu;  // guards everything below and every curses call
  std::condition_variable closedCv;
  std::unique_ptr<CursesScreen> curses;  // set up and not yet closed
  bool closed = false;
  bool drain = false;                     // the last read took a key; more may be buffered already
  ConsoleInterrupt* interrupt = nullptr;  // the process's, while open
  UINT savedInputCp = 0;
  UINT savedOutputCp = 0;
};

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
  if (impl_->curses || impl_->closed) return impl_->curses != nullptr;
  // Without a console on both sides there is nothing to take over.
  if (!isConsole(impl_->options.in) || !isConsole(impl_->options.out)) return false;
  // The dashboard's texts are UTF-8, and so is what the console shows.
  impl_->savedInputCp = ::GetConsoleCP();
  impl_->savedOutputCp = ::GetConsoleOutputCP();
  ::SetConsoleCP(CP_UTF8);
  ::SetConsoleOutputCP(CP_UTF8);
  std::setlocale(LC_CTYPE, ".UTF-8");
  const std::string type = impl_->options.type.empty() ? kConsoleDriver : impl_->options.type;
  SCREEN* screen = newterm(type.c_str(), impl_->options.out, impl_->options.in);
  if (screen == nullptr) {
    ::SetConsoleCP(impl_->savedInputCp);
    ::SetConsoleOutputCP(impl_->savedOutputCp);
    return false;
  }
  impl_->curses = std::make_unique<CursesScreen>(screen);
  impl_->interrupt = processInterrupt();
  {
    std::lock_guard<std::mutex> clk(impl_->interrupt->mu);
    impl_->interrupt->closed = false;
    impl_->interrupt->pending = false;
  }
  setActive(impl_->interrupt);
  ::SetConsoleCtrlHandler(onConsoleControl, TRUE);
  return true;
}

std::pair<int, int> Terminal::Size() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->curses ? impl_->curses->Size() : std::pair{0, 0};
}

void Terminal::Present(const CellGrid& grid) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->curses) impl_->curses->Present(grid);
}

Event Terminal::NextEvent() {
  {
    std::unique_lock<std::mutex> lk(impl_->mu);
    if (!impl_->curses) {
      impl_->closedCv.wait(lk, [&] { return impl_->closed; });
      return KindEvent(Event::Kind::Closed);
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
        return KindEvent(Event::Kind::Error,
                         "terminal input error: " + util::WindowsErrorText(::GetLastError()));
      }
    }

    std::lock_guard<std::mutex> lk(impl_->mu);
    if (impl_->closed) return KindEvent(Event::Kind::Closed);
    if (impl_->interrupt->pending.exchange(false)) return KeyEvent(KeyCtrlC);
    if (auto e = impl_->curses->Read()) {
      impl_->drain = true;
      return *e;
    }
    impl_->drain = false;
  }
}

void Terminal::Close() {
  std::lock_guard<std::mutex> lk(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (impl_->curses) {
    ::SetConsoleCtrlHandler(onConsoleControl, FALSE);
    setActive(nullptr);
    impl_->curses.reset();
    ::SetConsoleCP(impl_->savedInputCp);
    ::SetConsoleOutputCP(impl_->savedOutputCp);
    {
      std::lock_guard<std::mutex> clk(impl_->interrupt->mu);
      impl_->interrupt->closed = true;
    }
    impl_->interrupt->closedCv.notify_all();
  }
  impl_->closedCv.notify_all();
}

}  // namespace quobel::term

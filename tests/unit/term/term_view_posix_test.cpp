// The dashboard on a real pseudo-terminal, driven by a real controller and its
// command loop.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "control/controller.h"
#include "inspect/request_buffer.h"
#include "state/state_manager.h"
#include "term/output_hold.h"
#include "term/term_view.h"
#include "term/tty_screen.h"
#include "term/utf8.h"

// The curses library keeps one set-up record per process that nothing frees.
extern "C" const char* __lsan_default_suppressions() { return "leak:new_prescr\n"; }

namespace quobel::term {
namespace {

using namespace std::chrono_literals;

// Only bounds a broken run; a healthy one never waits this long.
constexpr auto kStuck = 10s;

// A pseudo-terminal of 80 x 24 whose output is collected on a thread of its
// own, so that the dashboard never blocks on a full buffer.
class Pty {
 public:
  Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master_, 0);
    EXPECT_EQ(::grantpt(master_), 0);
    EXPECT_EQ(::unlockpt(master_), 0);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    EXPECT_GE(slave_, 0);
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ::ioctl(slave_, TIOCSWINSZ, &ws);
    in_ = ::fdopen(::dup(slave_), "r");
    out_ = ::fdopen(::dup(slave_), "w");
    reader_ = std::thread([this] { drain(); });
  }
  ~Pty() {
    stopReader();
    std::fclose(in_);
    std::fclose(out_);
    ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  TerminalOptions options() const { return {in_, out_, "xterm-256color", {}}; }

  // Sets the console's size as a terminal emulator does when its window
  // changes; the program learns of it from SIGWINCH.
  void resize(int cols, int rows) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ASSERT_EQ(::ioctl(master_, TIOCSWINSZ, &ws), 0);
    ASSERT_EQ(::kill(::getpid(), SIGWINCH), 0);
  }

  // Another descriptor of the program side, as standard output is when the
  // program runs in this terminal.
  int dupProgramSide() const { return ::dup(slave_); }

  void type(std::string_view keys) {
    ASSERT_EQ(::write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }

  // The local modes of the terminal as the program side sees them.
  tcflag_t localModes() {
    termios t{};
    EXPECT_EQ(::tcgetattr(slave_, &t), 0);
    return t.c_lflag;
  }

  // Closes the controlling side: the program side reads a hang-up.
  void hangUp() {
    stopReader();
    ::close(master_);
    master_ = -1;
  }

  std::string output() {
    std::lock_guard<std::mutex> lk(mu_);
    return output_;
  }
  size_t outputSize() {
    std::lock_guard<std::mutex> lk(mu_);
    return output_.size();
  }

  // Waits until `text` shows in the output written after byte `from`.
  bool waitForOutput(std::string_view text, size_t from = 0) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kStuck, [&] {
      return output_.size() > from && output_.find(text, from) != std::string::npos;
    });
  }

 private:
  void drain() {
    char buf[4096];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) {
        // No program side left open: nothing more can come.
        if ((p.revents & POLLHUP) != 0) break;
        continue;
      }
      std::lock_guard<std::mutex> lk(mu_);
      output_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  }
  void stopReader() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  int master_ = -1;
  int slave_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string output_;
};

// The controller as the view sees it, counting the tasks that the view starts
// so that a test can wait for all of them to end.
class TaskCounter final : public state::IController {
 public:
  explicit TaskCounter(control::Controller& inner) : inner_(inner) {}

  std::string GetToolboxAddr() override { return inner_.GetToolboxAddr(); }
  void Go(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++running_;
    }
    inner_.Go([this, fn = std::move(fn)] {
      struct Done {
        TaskCounter* self;
        ~Done() {
          std::lock_guard<std::mutex> lk(self->mu_);
          --self->running_;
          self->cv_.notify_all();
        }
      } done{this};
      fn();
    });
  }
  void Shutdown(const std::string& message) override { inner_.Shutdown(message); }
  state::StatePtr State() override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      ++stateCalls_;
      cv_.notify_all();
    }
    return inner_.State();
  }
  void Update(state::StatePtr st) override { inner_.Update(std::move(st)); }
  state::StateHub& Updates() override { return inner_.Updates(); }

  // Each frame starts by asking for the state.
  bool waitStateCalls(int n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kStuck, [&] { return stateCalls_ >= n; });
  }
  bool waitAllEnded() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kStuck, [&] { return running_ == 0; });
  }

 private:
  control::Controller& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  int stateCalls_ = 0;
};

// A controller with its command loop running, as in terminal mode.
class DashboardTest : public testing::Test {
 protected:
  void SetUp() override {
    inspect::globalRequestBuffer().Clear();
    stateM_ = state::NewStatManager("4.0.4", controller_.get());
    loop_ = std::async(std::launch::async, [this] { controller_->RunCommandLoop(stateM_); });
    // As in terminal mode, the loop listens before a view or a publisher starts.
    controller_->State();
  }
  void TearDown() override {
    controller_->Shutdown("teardown");
    EXPECT_EQ(loop_.wait_for(kStuck), std::future_status::ready);
    EXPECT_TRUE(tasks_.waitAllEnded());
  }

  std::shared_ptr<TermView> start(TerminalOptions terminal, std::chrono::milliseconds tick = 1h) {
    TermViewOptions options;
    options.tick = tick;
    options.settle = 0ms;
    options.terminal = std::move(terminal);
    auto view = NewTermView(tasks_, std::move(options));
    controller_->AddView(view);
    return view;
  }

  bool loopEnded() { return loop_.wait_for(kStuck) == std::future_status::ready; }

  std::ostringstream out_;
  std::shared_ptr<control::Controller> controller_ = control::NewController(nullptr, out_);
  TaskCounter tasks_{*controller_};
  std::shared_ptr<state::StateManager> stateM_;
  std::future<void> loop_;
};

inspect::CapturedRequest probe(std::string url) {
  inspect::CapturedRequest r;
  r.Tunnel = {"web.example:80", "HTTP", "127.0.0.1:8080"};
  r.Method = "GET";
  r.URL = std::move(url);
  r.Timestamp = std::chrono::system_clock::now();
  return r;
}

TEST_F(DashboardTest, CtrlCQuitsWithAnEmptyLineAndRestoresTheTerminal) {
  Pty pty;
  const tcflag_t cooked = pty.localModes();
  auto view = start(pty.options());
  ASSERT_TRUE(pty.waitForOutput("Recent HTTP Requests"));
  EXPECT_EQ(pty.localModes() & (ECHO | ICANON | ISIG), 0U) << "raw mode while shown";

  pty.type("\x03");
  ASSERT_TRUE(loopEnded());
  // The shutdown waits for the view before the quit message is printed.
  EXPECT_EQ(out_.str(), "\n");
  EXPECT_EQ(pty.localModes(), cooked);
}

TEST_F(DashboardTest, StateUpdatesRedrawAtOnce) {
  Pty pty;
  auto view = start(pty.options());
  ASSERT_TRUE(pty.waitForOutput("Recent HTTP Requests"));
  stateM_->SetConnStatus("online");
  EXPECT_TRUE(pty.waitForOutput("online"));
  view->Shutdown();
}

TEST_F(DashboardTest, IdleTicksSendNothing) {
  Pty pty;
  auto view = start(pty.options(), 10ms);
  ASSERT_TRUE(tasks_.waitStateCalls(6));  // the first frame and at least four ticks
  stateM_->SetConnStatus("online");
  ASSERT_TRUE(pty.waitForOutput("online"));
  // The placeholder is the first frame's last text; after it only the status
  // change may follow, not a repaint per tick.
  const std::string out = pty.output();
  const std::string_view last = "等待穿透流量...)";
  const size_t lastText = out.find(last);
  ASSERT_NE(lastText, std::string::npos);
  // A repaint of the whole screen takes some 600 bytes; the status row in its
  // new colour some 60.
  const size_t statusRow = out.find("online") - (lastText + last.size());
  EXPECT_LT(statusRow, 120U) << out.substr(lastText);
  view->Shutdown();
}

TEST_F(DashboardTest, TicksShowNewRequestsAndKeyCClearsThem) {
  Pty pty;
  auto view = start(pty.options(), 20ms);
  ASSERT_TRUE(pty.waitForOutput("暂未捕获到HTTP请求"));
  inspect::globalRequestBuffer().Add(probe("/tick-probe"));
  ASSERT_TRUE(pty.waitForOutput("http://web.example/tick-probe"));

  const size_t before = pty.outputSize();
  pty.type("c");
  EXPECT_TRUE(pty.waitForOutput("暂未捕获到HTTP请求", before));
  EXPECT_TRUE(inspect::globalRequestBuffer().GetAll().empty());

  inspect::globalRequestBuffer().Add(probe("/upper-c"));
  ASSERT_TRUE(pty.waitForOutput("http://web.example/upper-c"));
  pty.type("C");
  EXPECT_TRUE(pty.waitForOutput("暂未捕获到HTTP请求", pty.outputSize()));
  view->Shutdown();
}

// The tick is an hour in these: only the key or the resize itself can redraw.
TEST_F(DashboardTest, KeyCRedrawsAtOnce) {
  Pty pty;
  inspect::globalRequestBuffer().Add(probe("/before-c"));
  auto view = start(pty.options());
  ASSERT_TRUE(pty.waitForOutput("http://web.example/before-c"));
  const size_t before = pty.outputSize();
  pty.type("c");
  EXPECT_TRUE(pty.waitForOutput("暂未捕获到HTTP请求", before));
  view->Shutdown();
}

TEST_F(DashboardTest, ResizeRedrawsAtOnceWithTheNewSize) {
  Pty pty;
  auto view = start(pty.options());
  ASSERT_TRUE(pty.waitForOutput("Recent HTTP Requests"));
  const size_t before = pty.outputSize();
  pty.resize(60, 20);
  // The quit hint moves to column 60 - 16; curses places it with a cursor
  // move to row 1, column 45 (one-based).
  EXPECT_TRUE(pty.waitForOutput("\x1b[1;45H(Ctrl+C to quit)", before))
      << pty.output().substr(before);
  view->Shutdown();
}

// What the process prints on the console while the dashboard is shown (the
// first run's missing-certificate line, say) would scroll the screen under
// curses, which repaints only the cells it believes changed.
TEST_F(DashboardTest, OutputOnTheConsoleWaitsUntilTheConsoleIsGivenBack) {
  Pty pty;
  TerminalOptions terminal = pty.options();
  const int console = pty.dupProgramSide();
  terminal.heldFds = {console};
  auto view = start(terminal);
  ASSERT_TRUE(pty.waitForOutput("Recent HTTP Requests"));

  const std::string line = "Failed to load client certificate: no such file\n";
  ASSERT_EQ(::write(console, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  stateM_->SetConnStatus("online");
  ASSERT_TRUE(pty.waitForOutput("online"));
  EXPECT_EQ(pty.output().find("Failed to load"), std::string::npos) << "written over the dashboard";

  view->Shutdown();
  // The console is cooked again: its line ends are "\r\n".
  ASSERT_TRUE(pty.waitForOutput("no such file\r\n"));
  const std::string out = pty.output();
  const size_t restored = out.rfind("\x1b[?1049l");  // back to the normal screen
  ASSERT_NE(restored, std::string::npos);
  EXPECT_GT(out.find("Failed to load"), restored);
  // Given back: later writes go straight to the console.
  ASSERT_EQ(::write(console, "after\n", 6), 6);
  EXPECT_TRUE(pty.waitForOutput("after\r\n"));
  ::close(console);
}

TEST_F(DashboardTest, HangUpEndsTheProgramThroughTheCrashGuard) {
  Pty pty;
  auto view = start(pty.options());
  ASSERT_TRUE(pty.waitForOutput("Recent HTTP Requests"));
  pty.hangUp();
  ASSERT_TRUE(loopEnded());
  EXPECT_EQ(out_.str().rfind("panic: terminal input closed\n", 0), 0U) << out_.str();
}

TEST_F(DashboardTest, ShutdownFromSeveralThreadsReturnsOnceRestored) {
  Pty pty;
  const tcflag_t cooked = pty.localModes();
  auto view = start(pty.options());
  ASSERT_TRUE(pty.waitForOutput("Recent HTTP Requests"));
  auto a = std::async(std::launch::async, [&] { view->Shutdown(); });
  auto b = std::async(std::launch::async, [&] { view->Shutdown(); });
  ASSERT_EQ(a.wait_for(kStuck), std::future_status::ready);
  ASSERT_EQ(b.wait_for(kStuck), std::future_status::ready);
  EXPECT_EQ(pty.localModes(), cooked);
  view->Shutdown();  // once more, after the end
}

TEST_F(DashboardTest, UnknownTerminalIsIgnored) {
  Pty pty;
  TerminalOptions terminal = pty.options();
  terminal.type = "no-such-terminal-type";
  auto view = start(terminal);
  stateM_->SetConnStatus("online");  // the view still takes updates
  controller_->Shutdown("");
  ASSERT_TRUE(loopEnded());
  EXPECT_EQ(out_.str(), "\n");
}

TEST(OutputHoldTest, HoldsOnlyTheConsoleAndKeepsTheLatestBytes) {
  Pty pty;
  const int console = pty.dupProgramSide();
  const int alsoConsole = pty.dupProgramSide();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    OutputHold hold(console, {alsoConsole, fds[1]});
    EXPECT_TRUE(hold.Holding());
    // The pipe is not the console: its bytes pass at once.
    ASSERT_EQ(::write(fds[1], "p", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'p');

    const std::string head(OutputHold::kMaxHeldBytes, 'h');
    const std::string tail = "tail of the held output\n";
    for (const std::string* text : {&head, &head, &tail}) {
      ASSERT_EQ(::write(alsoConsole, text->data(), text->size()),
                static_cast<ssize_t>(text->size()));
    }
    hold.Release();
    ASSERT_TRUE(pty.waitForOutput("tail of the held output\r\n"));
    // The earliest bytes went; the latest fill the bound (and the console
    // writes the one "\n" as "\r\n").
    EXPECT_EQ(pty.outputSize(), OutputHold::kMaxHeldBytes + 1);
  }
  // Nothing is held where no descriptor is the console.
  OutputHold none(console, {fds[1]});
  EXPECT_FALSE(none.Holding());
  for (int fd : {console, alsoConsole, fds[0], fds[1]}) ::close(fd);
}

// Keys arrive as the console sends them: a cursor key's sequence ends in a
// letter, which must not count as the letter key.
TEST_F(DashboardTest, CursorAndFunctionKeysAreNotTheLetterC) {
  Pty pty;
  inspect::globalRequestBuffer().Add(probe("/kept"));
  auto view = start(pty.options());
  ASSERT_TRUE(pty.waitForOutput("http://web.example/kept"));
  // Right (normal and application mode), Ctrl+Right, F3, Alt+Right; a
  // character of two UTF-8 bytes; then Ctrl+C, taken after all of them.
  pty.type("\x1b[C\x1bOC\x1b[1;5C\x1bOR\x1b\x1b[C\xc3\xa9\x03");
  ASSERT_TRUE(loopEnded());
  EXPECT_EQ(inspect::globalRequestBuffer().GetAll().size(), 1U);
}

// Enough of a terminal emulator to tell what the console shows after a run of
// frames: cursor moves, clearing, colours, and UTF-8 text whose wide
// characters take two cells, where writing over either half of one blanks the
// other, as xterm does.
class ConsoleModel {
 public:
  struct Cell {
    char32_t ch = U' ';
    char32_t mark = 0;
    bool rightHalf = false;
    int fg = -1;
    int bg = -1;
    bool bold = false;
  };

  ConsoleModel(int cols, int rows) : cols_(cols), cells_(static_cast<size_t>(cols * rows)) {}

  void Feed(std::string_view bytes) {
    const std::u32string text = DecodeUtf8(bytes);
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] != 0x1B) {
        put(text[i]);
        continue;
      }
      ASSERT_LT(i + 1, text.size());
      if (text[i + 1] == U'(') {  // character set: always ASCII here
        i += 2;
        continue;
      }
      ASSERT_EQ(text[i + 1], U'[') << "escape sequence at " << i;
      size_t end = i + 2;
      while (end < text.size() && (text[end] < 0x40 || text[end] > 0x7E)) ++end;
      ASSERT_LT(end, text.size());
      control(EncodeUtf8(text.substr(i + 2, end - i - 2)), static_cast<char>(text[end]));
      i = end;
    }
  }

  const Cell& At(int x, int y) const { return cells_[static_cast<size_t>(y * cols_ + x)]; }

 private:
  Cell& at(int x, int y) { return cells_[static_cast<size_t>(y * cols_ + x)]; }

  static std::vector<int> numbers(const std::string& params) {
    std::vector<int> out;
    std::istringstream in(params);
    std::string part;
    while (std::getline(in, part, ';')) out.push_back(part.empty() ? 0 : std::stoi(part));
    return out;
  }

  void control(const std::string& params, char final) {
    if (!params.empty() && params[0] == '?') return;  // modes: screens, cursor
    const std::vector<int> n = numbers(params);
    if (final == 'H') {
      y_ = n.size() > 0 ? n[0] - 1 : 0;
      x_ = n.size() > 1 ? n[1] - 1 : 0;
    } else if (final == 'J') {
      ASSERT_EQ(n, std::vector<int>{2});
      for (Cell& c : cells_) c = Cell{U' ', 0, false, -1, bg_, false};
    } else if (final == 'm') {
      if (n.empty()) reset();
      for (int v : n) {
        if (v == 0) reset();
        if (v == 1) bold_ = true;
        if (v >= 30 && v <= 37) fg_ = v - 30;
        if (v == 39) fg_ = -1;
        if (v >= 40 && v <= 47) bg_ = v - 40;
        if (v == 49) bg_ = -1;
      }
    }
  }
  void reset() {
    fg_ = bg_ = -1;
    bold_ = false;
  }

  // Blanks the other half of a wide character that (x, y) belongs to.
  void split(int x, int y) {
    if (at(x, y).rightHalf && x > 0) at(x - 1, y) = Cell{};
    if (x + 1 < cols_ && at(x + 1, y).rightHalf) at(x + 1, y) = Cell{};
  }

  void put(char32_t ch) {
    const int width = ConsoleCellWidth(ch);
    ASSERT_GE(width, 0) << "sent a character that has no glyph";
    if (width == 0) {
      ASSERT_GT(x_, 0);
      at(x_ - 1, y_).mark = ch;
      return;
    }
    ASSERT_LE(x_ + width, cols_) << "text past the edge";
    split(x_, y_);
    if (width == 2) split(x_ + 1, y_);
    at(x_, y_) = Cell{ch, 0, false, fg_, bg_, bold_};
    if (width == 2) at(x_ + 1, y_) = Cell{U' ', 0, true, fg_, bg_, bold_};
    x_ += width;
  }

  int cols_;
  std::vector<Cell> cells_;
  int x_ = 0;
  int y_ = 0;
  int fg_ = -1;
  int bg_ = -1;
  bool bold_ = false;
};

// Frames drawn one over another must leave the console showing the last one
// exactly: no half of a wide character left behind, no cell skipped because it
// merely looked alike, every colour in place.
TEST(TtyScreenTest, TheConsoleShowsTheLastFrameAfterAnyRunOfChanges) {
  constexpr int kCols = 80;
  constexpr int kRows = 24;
  const char32_t glyphs[] = {U'a', U'C', U' ', U' ', U'工', U'具', U'箱', U'\u0301', 0, U'\x07'};
  const Attr colours[] = {ColorDefault, ColorWhite, ColorRed, ColorYellow | AttrBold, ColorBlue};
  std::mt19937 random(20261219);
  auto pick = [&](auto& list) { return list[random() % std::size(list)]; };
  auto scribble = [&](CellGrid& grid, int changes) {
    for (int i = 0; i < changes; ++i) {
      const int x = static_cast<int>(random() % kCols);
      const int y = static_cast<int>(random() % 3);  // a few rows, so that changes meet
      grid.Set(x, y,
               Cell{pick(glyphs), pick(colours), random() % 4 == 0 ? pick(colours) : ColorDefault});
    }
  };

  Pty pty;
  for (int run = 0; run < 40; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const size_t from = pty.outputSize();
    Terminal terminal({pty.options().in, pty.options().out, "xterm-256color", {}});
    ASSERT_TRUE(terminal.Init());
    CellGrid grid(kCols, kRows);
    for (int frame = 0; frame < 3; ++frame) {
      scribble(grid, frame == 0 ? 200 : 40);
      terminal.Present(grid);
    }
    terminal.Close();
    ASSERT_TRUE(pty.waitForOutput("\x1b[?1049l", from));

    ConsoleModel console(kCols, kRows);
    console.Feed(std::string_view(pty.output()).substr(from));
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < kCols; ++x) {
        const Cell& c = grid.At(x, y);
        const ConsoleModel::Cell& shown = console.At(x, y);
        SCOPED_TRACE("cell " + std::to_string(x) + "," + std::to_string(y));
        const int width = c.Ch == 0 ? -1 : ConsoleCellWidth(c.Ch);
        const bool wholeWide = width == 2 && x + 1 < kCols && grid.At(x + 1, y).Ch == 0;
        const bool rightHalf = c.Ch == 0 && x > 0 && grid.At(x - 1, y).Ch != 0 &&
                               ConsoleCellWidth(grid.At(x - 1, y).Ch) == 2;
        EXPECT_EQ(shown.rightHalf, rightHalf);
        if (rightHalf) continue;
        const char32_t ch = width == 1 || wholeWide ? c.Ch : U' ';
        EXPECT_EQ(static_cast<uint32_t>(shown.ch), static_cast<uint32_t>(ch));
        EXPECT_EQ(static_cast<uint32_t>(shown.mark), width == 0 ? static_cast<uint32_t>(c.Ch) : 0U);
        const int bg = ColorOf(c.Bg) == ColorDefault ? -1 : ColorOf(c.Bg) - ColorBlack;
        EXPECT_EQ(shown.bg, bg);
        if (ch != U' ') {
          EXPECT_EQ(shown.fg, ColorOf(c.Fg) == ColorDefault ? -1 : ColorOf(c.Fg) - ColorBlack);
          EXPECT_EQ(shown.bold, IsBold(c.Fg));
        }
      }
    }
    if (HasFailure()) break;
  }
}

// The width tables stand in for the C library's wcwidth, so that no locale
// has to be loaded; a newer C library may change its widths.
TEST(DisplayWidthTest, TablesAreTheCLibrarysWidthsInAUtf8Locale) {
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  int differ = 0;
  for (char32_t ch = 1; ch <= 0x10FFFF; ++ch) {
    const int want = ::wcwidth(static_cast<wchar_t>(ch));
    if (ConsoleCellWidth(ch) != want && ++differ <= 5) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(ch) << ": " << ConsoleCellWidth(ch)
                    << " against the C library's " << want
                    << " (regenerate with scripts/gen_display_width.cpp)";
    }
    if (DisplayWidth(ch) != std::max(want, 0)) ++differ;
  }
  std::setlocale(LC_CTYPE, before.c_str());
  EXPECT_EQ(differ, 0);
}

TEST(TerminalTest, NoConsoleWhenEitherSideIsNotATerminal) {
  Pty pty;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::FILE* pipeIn = ::fdopen(fds[0], "r");
  std::FILE* pipeOut = ::fdopen(fds[1], "w");
  for (TerminalOptions options :
       {TerminalOptions{pipeIn, pty.options().out, "xterm-256color", {}},
        TerminalOptions{pty.options().in, pipeOut, "xterm-256color", {}}}) {
    Terminal t(options);
    EXPECT_FALSE(t.Init());
    EXPECT_EQ(t.Size(), std::make_pair(0, 0));
    t.Present(CellGrid(80, 24));
    auto next = std::async(std::launch::async, [&] { return t.NextEvent().kind; });
    t.Close();
    ASSERT_EQ(next.wait_for(kStuck), std::future_status::ready);
    EXPECT_EQ(next.get(), Event::Kind::Closed);
  }
  std::fclose(pipeIn);
  std::fclose(pipeOut);
  EXPECT_EQ(pty.outputSize(), 0U);
}

}  // namespace
}  // namespace quobel::term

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
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "control/controller.h"
#include "inspect/request_buffer.h"
#include "state/state_manager.h"
#include "term/output_hold.h"
#include "term/term_view.h"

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

/*
 * Runs the controller against a fake connection, a fake view and an in-memory output stream, and
 * checks what it prints, logs and calls. Where the command loop is needed, it runs on a thread of
 * its own: the test thread sends it updates or commands, shuts it down and waits for its future.
 * The fakes add event names to a shared, locked list, which shows the order of calls across
 * threads. Shutdown work may outlast the loop, so the fixture waits until the controller has no
 * other holder before it goes away.
 */
#include "control/controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "quobel/build_config.h"
#include "state/state_manager.h"
#include "util/panic.h"

namespace quobel::control {
namespace {

using namespace std::chrono_literals;

// Only bounds a broken run; a healthy one never waits this long.
constexpr auto kStuck = 10s;

// An output stream target that other threads may write while the test waits
// for lines.
class LineSink : public std::streambuf {
 public:
  std::string text() {
    std::lock_guard<std::mutex> lk(mu_);
    return text_;
  }
  // Returns false if fewer than n lines arrived within kStuck. The predicate runs with mu_ held,
  // as lines() requires.
  bool waitForLines(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kStuck, [&] { return lines() >= n; });
  }

 protected:
  // The stream buffer has no put area, so single characters such as a lone newline arrive here.
  // They go through xsputn to get the same lock and wake-up as longer text.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      const char ch = traits_type::to_char_type(c);
      xsputn(&ch, 1);
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lk(mu_);
    text_.append(s, static_cast<size_t>(n));
    cv_.notify_all();
    return n;
  }

 private:
  // The caller must hold mu_; taking it here would deadlock inside the wait predicate.
  size_t lines() const { return static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')); }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// Records what happened, in order, across threads.
class Events {
 public:
  void add(std::string e) {
    std::lock_guard<std::mutex> lk(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
  }
  // Counts in the snapshot from all(), which has already released the lock; mu_ is not recursive
  // and must not be held here.
  size_t count(const std::string& e) {
    auto v = all();
    return static_cast<size_t>(std::count(v.begin(), v.end(), e));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

class FakeApp : public state::IAppServer {
 public:
  explicit FakeApp(Events& events) : events_(events) {}
  void Run() override {
    // Recorded before the hook, because the hook may throw and the event would then be lost.
    events_.add("run");
    if (onRun) onRun();
  }
  void Stop() override { events_.add("stop"); }
  void Disconnect() override {
    events_.add("disconnect");
    disconnectThread = std::this_thread::get_id();
  }
  std::function<void()> onRun;
  std::thread::id disconnectThread;

 private:
  Events& events_;
};

class FakeView : public state::View {
 public:
  explicit FakeView(Events& events) : events_(events) {}
  void Shutdown() override {
    events_.add("view");
    if (onShutdown) onShutdown();
  }
  std::function<void()> onShutdown;

 private:
  Events& events_;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback is process-wide and captures this fixture, so TearDown has to clear it before
    // the members are destroyed.
    log::SetLogCallback([this](const std::string& msg) { logged.add(msg); });
    ctl->SetToolboxStopper([this] { events.add("toolbox"); });
    // The update loop has tests of its own; here it must not keep a check
    // running on a detached task while the test process exits.
    ctl->updater().Stop();
  }
  void TearDown() override {
    // A shutdown thread may still be printing after the loop has ended (it
    // holds the controller until it ends); the stream it prints to is ours.
    const auto deadline = std::chrono::steady_clock::now() + kStuck;
    // A count of 1 means that the fixture's own pointer is the last one left. Polling stops at the
    // deadline, so a stuck thread becomes a failed expectation instead of an endless wait.
    while (ctl.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ctl.use_count(), 1) << "a thread of the controller is still running";
    log::SetLogCallback(nullptr);
  }

  // Runs the command loop on its own thread; the future is ready when it ends.
  std::future<void> startLoop(state::StatePtr initial = nullptr) {
    // A future from std::async waits in its destructor, so a test has to make the loop end before
    // the future goes out of scope. Without an initial state the loop starts through
    // ProcessCommands, otherwise through RunCommandLoop.
    return std::async(std::launch::async, [this, initial] {
      if (initial) {
        ctl->RunCommandLoop(initial);
      } else {
        ctl->ProcessCommands();
      }
    });
  }
  static bool ended(std::future<void>& loop) {
    return loop.wait_for(kStuck) == std::future_status::ready;
  }

  // Declaration order matters, since members are destroyed in reverse: the controller uses `app`
  // and `out`, which in turn use `events` and `sink`, so those must be declared first.
  Events events;
  Events logged;
  LineSink sink;
  std::ostream out{&sink};
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>(events);
  std::shared_ptr<Controller> ctl = NewController(app, out);
};

TEST_F(ControllerTest, ShutdownWithAnEmptyMessagePrintsOneEmptyLineAndEndsTheLoop) {
  auto view = std::make_shared<FakeView>(events);
  ctl->AddView(view);
  auto loop = startLoop();
  ctl->Shutdown("");
  ASSERT_TRUE(ended(loop));

  EXPECT_EQ(sink.text(), "\n");
  EXPECT_EQ(logged.count("Shutting down"), 1u);
  // Three events are expected: the toolbox stop first, then the view and the connection stop. The
  // order of the last two is left open, so they are counted rather than indexed.
  auto seq = events.all();
  ASSERT_EQ(seq.size(), 3u);
  EXPECT_EQ(seq[0], "toolbox") << "the toolbox stops before the views and the connection";
  EXPECT_EQ(events.count("view"), 1u);
  EXPECT_EQ(events.count("stop"), 1u);
}

TEST_F(ControllerTest, ACrashInAGuardedTaskPrintsTheCrashTextAfterTheShutdown) {
  struct Case {
    const char* name;
    std::function<void()> crash;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"panic", [] { util::Panic("connection run exploded"); }, "connection run exploded"},
      {"std exception", [] { throw std::runtime_error("bad frame"); }, "bad frame"},
      {"other value", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case brings its own app, stream and controller, because the crash shuts the controller
    // down. Log lines still reach the fixture's `logged`, as the callback is process-wide.
    Events ev;
    LineSink caseSink;
    std::ostream caseOut(&caseSink);
    auto caseApp = std::make_shared<FakeApp>(ev);
    caseApp->onRun = c.crash;
    auto caseCtl = NewController(caseApp, caseOut);
    auto loop = std::async(std::launch::async, [&] { caseCtl->ProcessCommands(); });

    caseCtl->Connect();
    ASSERT_EQ(loop.wait_for(kStuck), std::future_status::ready);

    const std::string text = caseSink.text();
    // For the std::runtime_error case the output must begin with "panic: bad frame" and an empty
    // line. What follows is left unchecked up to the support site at the end.
    const std::string head = "panic: " + c.value + "\n\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    const std::string tail = std::string(build::kSupportSite) + "\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(ev.count("stop"), 1u) << "the connection was stopped before the text was printed";
    // The same text went to the error log.
    EXPECT_EQ(logged.count(text.substr(0, text.size() - 1)), 1u);
  }
}

TEST_F(ControllerTest, StateFollowsUpdatesAndIsNullBeforeTheFirstInGuiMode) {
  auto loop = startLoop();
  EXPECT_EQ(ctl->State(), nullptr);

  auto sm = state::NewStatManager(state::Version, ctl.get());
  sm->SetConnStatus("connecting");
  // The hub takes the second update only after the loop has taken the first.
  sm->SetConnStatus("online");
  state::StatePtr s = ctl->State();
  // State() hands out the very manager that sent the update, not a copy, so the status set last
  // can be read through it.
  ASSERT_EQ(s.get(), sm.get());
  EXPECT_EQ(s->GetConnStatus(), "online");

  ctl->Shutdown("bye");
  ASSERT_TRUE(ended(loop));
  EXPECT_EQ(sink.text(), "bye\n");
}

TEST_F(ControllerTest, TerminalModeLoopStartsFromTheGivenState) {
  auto sm = state::NewStatManager(state::Version, ctl.get());
  auto loop = startLoop(sm);
  EXPECT_EQ(ctl->State().get(), sm.get());
  ctl->Shutdown("");
  ASSERT_TRUE(ended(loop));
}

TEST_F(ControllerTest, CommandsOtherThanQuitAreIgnored) {
  auto sm = state::NewStatManager(state::Version, ctl.get());
  auto loop = startLoop(sm);
  // A command is recognised by its type, not its content: an int, the string "quit" and an empty
  // any are all passed over. State() is answered by the loop, which shows it got past them.
  ctl->Post(42);
  ctl->Post(std::string("quit"));
  ctl->Post(std::any());
  EXPECT_EQ(ctl->State().get(), sm.get()) << "the loop still serves";
  EXPECT_EQ(events.count("toolbox"), 0u);
  ctl->Post(cmdQuit{"done"});
  ASSERT_TRUE(ended(loop));
  EXPECT_EQ(sink.text(), "done\n");
}

TEST_F(ControllerTest, TwoQuitsEndTheLoopWhenTheFirstShutdownHasFinished) {
  // Each view shutdown reports that it started, then waits for its own gate.
  util::Chan<int> entered;
  util::Chan<int> gates[2];
  std::atomic<int> calls{0};
  auto view = std::make_shared<FakeView>(events);
  view->onShutdown = [&] {
    // The counter gives each shutdown its own gate in order of arrival. Either message may arrive
    // first, which is why the checks below accept both orders.
    const int mine = calls++;
    entered.Send(mine);
    gates[mine].Recv();
  };
  ctl->AddView(view);
  auto sm = state::NewStatManager(state::Version, ctl.get());
  auto loop = startLoop(sm);

  ctl->Shutdown("first");
  ctl->Shutdown("second");
  ASSERT_TRUE(entered.RecvFor(kStuck).has_value());
  ASSERT_TRUE(entered.RecvFor(kStuck).has_value());
  // Both shutdowns are under way and the loop still serves.
  EXPECT_EQ(ctl->State().get(), sm.get());
  EXPECT_EQ(sink.text(), "");

  // Releases whichever shutdown entered first. The other is still held at its gate, so the loop
  // must end without waiting for it.
  gates[0].Close();
  ASSERT_TRUE(ended(loop));
  const std::string firstLine = sink.text();
  EXPECT_TRUE(firstLine == "first\n" || firstLine == "second\n") << firstLine;

  // The later shutdown still finishes and prints after the loop has gone.
  gates[1].Close();
  // Besides checking the output, this wait keeps `gates`, `entered` and `calls` alive until the
  // second shutdown is done with them, since the hook captures them by reference.
  ASSERT_TRUE(sink.waitForLines(2));
  const std::string all = sink.text();
  EXPECT_TRUE(all == "first\nsecond\n" || all == "second\nfirst\n") << all;
  EXPECT_EQ(logged.count("Shutting down"), 2u);
}

TEST_F(ControllerTest, AfterTheLoopHasEndedStateAndShutdownReturnAtOnce) {
  auto loop = startLoop(state::NewStatManager(state::Version, ctl.get()));
  ctl->Shutdown("");
  ASSERT_TRUE(ended(loop));
  // With no loop left to answer, State() gives null instead of blocking, and the second message is
  // dropped: the output stays at the single newline of the first shutdown.
  EXPECT_EQ(ctl->State(), nullptr);
  ctl->Shutdown("ignored");
  EXPECT_EQ(sink.text(), "\n");
}

TEST_F(ControllerTest, ToolboxAddressUsesTheBoundPortOr4040) {
  struct Case {
    const char* name;
    std::function<int()> port;
    const char* addr;
  };
  // Port 4040 stands in both when no port function is set and when the function returns 0; another
  // value such as 4043 is used as it is.
  const std::vector<Case> cases = {
      {"no toolbox", nullptr, "http://localhost:4040"},
      {"nothing bound yet", [] { return 0; }, "http://localhost:4040"},
      {"bound", [] { return 4043; }, "http://localhost:4043"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ctl->SetToolboxPort(c.port);
    EXPECT_EQ(ctl->GetToolboxAddr(), c.addr);
  }
}

TEST_F(ControllerTest, ConnectRunsTheConnectionOnATaskAndDisconnectOnTheCaller) {
  util::Chan<std::thread::id> ran;
  app->onRun = [&] { ran.Send(std::this_thread::get_id()); };
  ctl->Connect();
  // Receiving the id with a time limit turns a connection that does not start into a failure, not
  // a hang.
  auto runThread = ran.RecvFor(kStuck);
  ASSERT_TRUE(runThread.has_value());
  EXPECT_NE(*runThread, std::this_thread::get_id());

  ctl->Disconnect();
  EXPECT_EQ(app->disconnectThread, std::this_thread::get_id());
}

}  // namespace
}  // namespace quobel::control

/*
 * Serves state and takes commands in one loop, which offers its current state to readers, replaces
 * it with updates from the hub and starts a shutdown thread for a quit command. Shutdown work runs
 * off the loop, so views can still ask for the state while they close. The first shutdown to
 * finish ends the loop, which then closes the queues to release blocked callers. A task that
 * throws ends up on the same path, as a quit command carrying its crash text.
 */
#include "control/controller.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "log/log.h"
#include "util/panic.h"
#include "util/panic_trace.h"

namespace quobel::control {

namespace {

// Counts tasks down; shared with the tasks so it outlives the last of them.
class WaitGroup {
 public:
  // n must equal the number of Done calls: the count is unsigned, so one call too many would wrap
  // it round.
  explicit WaitGroup(size_t n) : left_(n) {}
  void Done() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate also covers a count that reached zero before Wait was called.
    cv_.wait(lk, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t left_;
};

// Unregisters the loop's listener on every way out of the loop.
class ListenerGuard {
 public:
  ListenerGuard(state::StateHub& hub, state::StateHub::Listener l) : hub_(hub), l_(std::move(l)) {}
  ~ListenerGuard() { hub_.UnReg(l_); }
  ListenerGuard(const ListenerGuard&) = delete;
  ListenerGuard& operator=(const ListenerGuard&) = delete;
  util::Chan<state::StatePtr>& chan() { return *l_; }

 private:
  state::StateHub& hub_;
  state::StateHub::Listener l_;
};

}  // namespace

Controller::Controller(std::shared_ptr<state::IAppServer> app, std::ostream& out)
    : appServer_(std::move(app)), updater_(std::make_shared<update::Updater>()), out_(out) {}

Controller::~Controller() = default;

std::shared_ptr<Controller> NewController(std::shared_ptr<state::IAppServer> app,
                                          std::ostream& out) {
  // Owned by a shared_ptr from the start because spawn and startShutdown call shared_from_this;
  // make_shared cannot reach the private constructor.
  return std::shared_ptr<Controller>(new Controller(std::move(app), out));
}

std::string Controller::GetToolboxAddr() {
  std::function<int()> port;
  {
    // Only the copy is made under the lock; the callback runs outside it and may call back into
    // the controller.
    std::lock_guard<std::mutex> lk(mu_);
    port = toolboxPort_;
  }
  int p = port ? port() : 0;
  if (p == 0) p = startToolboxPort;
  return fmt::format("http://localhost:{}", p);
}

void Controller::Go(std::function<void()> fn) { spawn(std::move(fn), nullptr); }

void Controller::spawn(std::function<void()> fn, std::function<void()> finished) {
  std::thread([self = shared_from_this(), fn = std::move(fn), finished = std::move(finished)] {
    try {
      fn();
    } catch (...) {
      // An exception that left the thread function would terminate the process before a shutdown
      // could run.
      const std::string text = util::MakePanicTrace(util::PanicValue(std::current_exception()));
      log::Error{text};
      self->Shutdown(text);
    }
    // Reached after a crash too, so a view that throws while closing still counts down in
    // doShutdown.
    if (finished) finished();
  }).detach();
}

void Controller::Shutdown(const std::string& message) { Post(cmdQuit{message}); }

void Controller::Post(std::any command) { cmds_.Send(std::move(command)); }

state::StatePtr Controller::State() { return state_.Recv().value_or(nullptr); }

void Controller::Update(state::StatePtr state) { updates_.Publish(std::move(state)); }

state::StateHub& Controller::Updates() { return updates_; }

void Controller::AddView(std::shared_ptr<state::View> view) {
  std::lock_guard<std::mutex> lk(mu_);
  views_.push_back(std::move(view));
}

void Controller::Connect() {
  Go([app = appServer_] {
    if (app) app->Run();
  });
  startAutoUpdate();
}

util::Result<update::DeskUpgradeResult> Controller::CheckUpdateDesk() {
  return updater_->CheckUpdateDesk();
}

util::Status Controller::DownloadUpdateDesk(const std::string& pkgUrl, const std::string& pkgHash,
                                            const update::ProgressFn& onProgress) {
  return updater_->DownloadAndApplyDesk(pkgUrl, pkgHash, onProgress);
}

void Controller::startAutoUpdate() {
  Go([updater = updater_] { updater->AutoUpdateDesk(); });
}

void Controller::Disconnect() {
  if (appServer_) appServer_->Disconnect();
}

void Controller::SetToolboxStopper(std::function<void()> stop) {
  std::lock_guard<std::mutex> lk(mu_);
  stopToolbox_ = std::move(stop);
}

void Controller::SetToolboxPort(std::function<int()> port) {
  std::lock_guard<std::mutex> lk(mu_);
  toolboxPort_ = std::move(port);
}

void Controller::ProcessCommands() { RunCommandLoop(nullptr); }

void Controller::RunCommandLoop(state::StatePtr initial) {
  RunCommandLoop(std::move(initial), updates_.Reg());
}

void Controller::RunCommandLoop(state::StatePtr initial, state::StateHub::Listener registered) {
  {
    // The inner scope unregisters the listener before the queues below are closed.
    ListenerGuard listener(updates_, std::move(registered));
    // Shared with the shutdown threads: a later one may finish after the loop.
    auto done = std::make_shared<util::Chan<int>>();
    state::StatePtr current = std::move(initial);
    for (;;) {
      // A fresh copy each round: whatever the send does with it, current stays for the next
      // reader.
      state::StatePtr offer = current;
      std::optional<int> finished;
      std::optional<state::StatePtr> update;
      std::optional<std::any> cmd;
      // s.index follows the order of the cases: 0 a reader took the state, 1 a shutdown finished,
      // 2 an update came, 3 a command came. Index 0 needs no work; the next round offers the state
      // again.
      util::Selected s =
          util::Select({util::SendCase(state_, offer), util::RecvCase(*done, finished),
                        util::RecvCase(listener.chan(), update), util::RecvCase(cmds_, cmd)});
      if (s.index == 1) break;
      if (s.index == 2 && update) {
        current = std::move(*update);
      } else if (s.index == 3 && cmd) {
        // The pointer form of any_cast gives null for another type instead of throwing, which is
        // how other commands are ignored.
        if (const auto* quit = std::any_cast<cmdQuit>(&*cmd)) startShutdown(quit->message, done);
      }
    }
    // A second quit may still be shutting down; closing lets its Send return although nobody
    // receives.
    done->Close();
  }
  // Nobody serves these any more: late callers must not wait for ever.
  cmds_.Close();
  state_.Close();
}

void Controller::startShutdown(std::string message, std::shared_ptr<util::Chan<int>> done) {
  std::thread([self = shared_from_this(), message = std::move(message), done = std::move(done)] {
    self->doShutdown();
    self->print(message);
    // Sent last, so the loop cannot end on this shutdown before its message is printed.
    done->Send(1);
  }).detach();
}

void Controller::doShutdown() {
  log::Info("Shutting down");
  std::function<void()> stopToolbox;
  std::vector<std::shared_ptr<state::View>> views;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopToolbox = stopToolbox_;
    views = views_;
  }
  if (stopToolbox) stopToolbox();

  // One count per view and one for the server connection: three views give 4.
  auto wg = std::make_shared<WaitGroup>(views.size() + 1);
  auto finished = [wg] { wg->Done(); };
  for (const auto& view : views) {
    spawn([view] { view->Shutdown(); }, finished);
  }
  // Stop does not wait for the connection run to end.
  spawn(
      [app = appServer_] {
        if (app) app->Stop();
      },
      finished);
  // A view's Shutdown has to return, or this wait holds back the message and the end of the loop.
  wg->Wait();
}

void Controller::print(const std::string& message) {
  std::lock_guard<std::mutex> lk(outMu_);
  out_ << message << '\n';
  out_.flush();
}

}  // namespace quobel::control

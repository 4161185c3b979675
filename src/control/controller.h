#pragma once

#include <any>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "state/state.h"
#include "update/updater.h"
#include "util/broadcast.h"
#include "util/chan.h"

namespace quobel::control {

// The port that the toolbox address names while the toolbox has bound none.
inline constexpr int startToolboxPort = 4040;

// The one command that the loop acts on: shut down, then print `message` and
// a line end on the output stream.
struct cmdQuit {
  std::string message;
};

// The hub between the server connection and the views: owns the update hub,
// the command queue, the views to close and the server connection.
//
// Threading: every public operation may be called from any thread. One thread
// runs the command loop (RunCommandLoop or ProcessCommands), once per
// controller. State and Shutdown rendezvous with that loop: before it runs they
// block, so they must never be called from the loop's own thread; once it has
// ended, State returns null and Shutdown returns at once. Go and each quit
// command start detached threads that keep the controller alive while they
// run. Made through NewController only.
class Controller final : public state::IController,
                         public std::enable_shared_from_this<Controller> {
 public:
  ~Controller() override;

  // "http://localhost:<port>" with the bound toolbox port, or 4040 while none
  // is bound.
  std::string GetToolboxAddr() override;
  // Runs fn on a new thread; a crash (any exception) is logged as a crash text
  // and becomes a quit command with that text.
  void Go(std::function<void()> fn) override;
  // Posts cmdQuit; returns once the loop has taken it.
  void Shutdown(const std::string& message) override;
  // The loop's current state: null before the first update in GUI mode.
  state::StatePtr State() override;
  // Publishes on the update hub; returns once the hub has taken it.
  void Update(state::StatePtr state) override;
  state::StateHub& Updates() override;

  // GUI mode: the command loop with no state yet.
  void ProcessCommands();
  // The command loop starting from `initial`; returns after the first quit
  // command's shutdown has finished and its message has been printed.
  void RunCommandLoop(state::StatePtr initial);
  // The same with a listener that the caller registered on Updates() before
  // anything could publish; the loop unregisters it when it ends.
  void RunCommandLoop(state::StatePtr initial, state::StateHub::Listener listener);
  // Posts any value as a command; all but cmdQuit are ignored. Returns once the
  // loop has taken it.
  void Post(std::any command);

  // Views are added during start-up and shut down, each on its own thread, by
  // the shutdown.
  void AddView(std::shared_ptr<state::View> view);
  // Starts a connection run of the server connection through Go, then the
  // automatic update loop (one per process however often this is called).
  void Connect();
  // Disconnects the server connection on the caller's thread.
  void Disconnect();

  util::Result<update::DeskUpgradeResult> CheckUpdateDesk();
  util::Status DownloadUpdateDesk(const std::string& pkgUrl, const std::string& pkgHash,
                                  const update::ProgressFn& onProgress);
  // Runs the automatic update loop through Go; returns at once.
  void startAutoUpdate();
  update::Updater& updater() { return *updater_; }

  // Called first by every shutdown; none by default.
  void SetToolboxStopper(std::function<void()> stop);
  // Answers the toolbox's bound port, 0 while none is bound; none by default.
  void SetToolboxPort(std::function<int()> port);

  const std::shared_ptr<state::IAppServer>& appServer() const { return appServer_; }

 private:
  friend std::shared_ptr<Controller> NewController(std::shared_ptr<state::IAppServer> app,
                                                   std::ostream& out);
  Controller(std::shared_ptr<state::IAppServer> app, std::ostream& out);

  // Go, with `finished` called on the task's thread once the task (and its
  // crash handling) is over.
  void spawn(std::function<void()> fn, std::function<void()> finished);
  void startShutdown(std::string message, std::shared_ptr<util::Chan<int>> done);
  void doShutdown();
  void print(const std::string& message);

  util::Broadcast<state::StatePtr> updates_;
  const std::shared_ptr<state::IAppServer> appServer_;
  const std::shared_ptr<update::Updater> updater_;
  util::Chan<std::any> cmds_;
  util::Chan<state::StatePtr> state_;

  std::mutex mu_;  // guards the fields below
  std::vector<std::shared_ptr<state::View>> views_;
  std::function<void()> stopToolbox_;
  std::function<int()> toolboxPort_;

  std::mutex outMu_;  // keeps each printed line whole
  std::ostream& out_;
};

// `app` is the server connection (may be null: nothing to run or stop); the
// quit message goes to `out`, which must outlive the controller.
std::shared_ptr<Controller> NewController(std::shared_ptr<state::IAppServer> app,
                                          std::ostream& out = std::cout);

}  // namespace quobel::control

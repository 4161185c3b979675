#pragma once

// The update panel's logic: the check, download and restart cycle and the
// shared update state, turned into what the panel shows. No toolkit.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/state.h"
#include "update/check_version.h"
#include "update/updater.h"
#include "util/error.h"

namespace quobel::gui {

// Everything the update panel shows.
struct UpdateView {
  std::string currentVersion;
  std::string latestVersion;
  std::string status;
  bool checkEnabled = true;
  bool downloadShown = false;
  bool downloadEnabled = false;
  bool restartShown = false;
  bool restartEnabled = false;
  bool progressShown = false;
  double progress = 0;  // 0 to 1
  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

// The controller as the update panel uses it.
class IUpdateController {
 public:
  virtual ~IUpdateController() = default;
  virtual util::Result<update::DeskUpgradeResult> CheckUpdateDesk() = 0;
  virtual util::Status DownloadUpdateDesk(const std::string& pkgUrl, const std::string& pkgHash,
                                          const update::ProgressFn& onProgress) = 0;
  virtual void Shutdown(const std::string& message) = 0;
};

// The restart's seams to the operating system.
struct RestartOps {
  std::function<util::Result<std::string>()> executablePath;
  std::vector<std::string> args;  // the running process's arguments, the first included
  std::function<util::Status(const std::string& path, const std::vector<std::string>& args)>
      startProcess;
  std::function<void(int status)> exitProcess;
};
// ExecutablePath(), posix_spawn and an immediate exit, with `args`.
RestartOps SystemRestart(std::vector<std::string> args);

// Threading: any thread. Every change of the view is passed to `show` while
// the object's lock is held, so the calls arrive in the order of the changes;
// `show` must only hand the view on (to the GUI thread), never wait for it.
// `run` starts the check and download tasks (a new thread each by default).
// `controller` must outlive the object and its tasks.
class UpdatePanelLogic {
 public:
  using Show = std::function<void(const UpdateView&)>;
  using Runner = std::function<void(std::function<void()>)>;

  UpdatePanelLogic(IUpdateController& controller, Show show, RestartOps restart,
                   Runner run = nullptr);

  UpdateView view();
  // A state published on the controller's hub.
  void onState(const std::string& clientVersion, const std::string& serverVersion,
               state::UpdateStatus status);
  void doCheckUpdate();
  void doDownload();
  void doRestart();

 private:
  template <class F>
  void change(F&& edit);
  void checked(const util::Result<update::DeskUpgradeResult>& result);
  void downloaded(const util::Status& result);
  void progressed(double percent);

  IUpdateController& controller_;
  const Show show_;
  const RestartOps restart_;
  const Runner run_;
  std::mutex mu_;
  UpdateView view_;                                      // guarded by mu_
  std::optional<update::DeskUpgradeResult> lastResult_;  // guarded by mu_
  bool downloaded_ = false;                              // guarded by mu_
};

}  // namespace quobel::gui

/*
 * Drives the update panel through check, download and restart. User actions and published states
 * edit one shared view under a lock, and each edit passes the new view to the show callback.
 * Network work goes through the runner, and its outcome comes back through checked, progressed and
 * downloaded. A successful check stores the result that a later download takes its address and
 * hash from.
 */
#include "gui/update_flow.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

#include "gui/platform/process.h"
#include "update/executable_path.h"

namespace quobel::gui {
namespace {

std::string latestText(const std::string& version) { return "最新版本: " + version; }

}  // namespace

// The executable path is looked up when the restart happens, not when this struct is built.
RestartOps SystemRestart(std::vector<std::string> args) {
  return {[] { return update::ExecutablePath(); }, std::move(args), StartProcess, ExitProcess};
}

UpdatePanelLogic::UpdatePanelLogic(IUpdateController& controller, Show show, RestartOps restart,
                                   Runner run)
    : controller_(controller),
      show_(std::move(show)),
      restart_(std::move(restart)),
      run_(run ? std::move(run)
               : Runner([](std::function<void()> fn) { std::thread(std::move(fn)).detach(); })) {
  // No lock is needed during construction, and show_ is not called for this first view; view()
  // returns it.
  view_.currentVersion = fmt::format("当前版本: {}", state::Version);
  view_.latestVersion = latestText("--");
}

UpdateView UpdatePanelLogic::view() {
  std::lock_guard lk(mu_);
  return view_;
}

// Edits the view and publishes it as one step under mu_. The edit and show_ must not call back
// into a method that locks mu_, since the mutex is not recursive. An edit that returns early is
// still published.
template <class F>
void UpdatePanelLogic::change(F&& edit) {
  std::lock_guard lk(mu_);
  edit(view_);
  if (show_) show_(view_);
}

void UpdatePanelLogic::onState(const std::string& clientVersion, const std::string& serverVersion,
                               state::UpdateStatus status) {
  change([&](UpdateView& v) {
    v.currentVersion = "当前版本: " + clientVersion;
    v.latestVersion = latestText(serverVersion);
    switch (status) {
      case state::UpdateAvailable:
        v.status = "发现新版本，点击「下载更新」获取";
        v.downloadShown = v.downloadEnabled = true;
        v.restartShown = v.restartEnabled = false;
        v.progressShown = false;
        break;
      case state::UpdateReady:
        v.status = "更新已下载，点击「重启生效」";
        v.downloadShown = false;
        v.progress = 1;
        v.progressShown = true;
        v.restartShown = v.restartEnabled = true;
        break;
      case state::UpdateInstalling:
        v.status = "正在下载更新...";
        // The button is disabled but its visibility is left alone, so it cannot be pressed again
        // during the installation.
        v.downloadEnabled = false;
        v.progressShown = true;
        break;
      // Other states refresh just the two version lines and leave buttons, progress and status
      // text as they were.
      default:
        break;
    }
  });
}

void UpdatePanelLogic::doCheckUpdate() {
  change([&](UpdateView& v) {
    v.checkEnabled = false;
    v.status = "正在检查更新...";
    // Dropping the old result means a download requested during the check, or after a failed one,
    // finds no address and does not start.
    lastResult_.reset();
    downloaded_ = false;
  });
  // Started after change has released mu_: a runner that executes the task inline reaches checked,
  // which takes the lock again.
  run_([this] { checked(controller_.CheckUpdateDesk()); });
}

void UpdatePanelLogic::checked(const util::Result<update::DeskUpgradeResult>& result) {
  change([&](UpdateView& v) {
    v.checkEnabled = true;
    if (!result) {
      v.status = "检查更新失败: " + result.error().message();
      return;
    }
    lastResult_ = *result;
    if (result->HasUpdate) {
      v.latestVersion = latestText(result->Version);
      v.status = fmt::format("发现新版本 {}，点击「下载更新」获取", result->Version);
      v.downloadShown = v.downloadEnabled = true;
      v.restartShown = v.restartEnabled = false;
    } else {
      v.status = "已是最新版本";
      // With no update, the latest version shown is this program's own, not the one in the result.
      v.latestVersion = latestText(state::Version);
      v.downloadShown = v.downloadEnabled = false;
    }
  });
}

void UpdatePanelLogic::doDownload() {
  // Copied out under the lock so that the task owns its address and hash, even if a new check
  // resets lastResult_ meanwhile.
  std::string url, hash;
  bool start = false;
  change([&](UpdateView& v) {
    if (!lastResult_ || lastResult_->PkgUrl.empty()) {
      v.status = "没有可用的下载地址";
      return;
    }
    url = lastResult_->PkgUrl;
    hash = lastResult_->PkgHash;
    start = true;
    v.downloadEnabled = false;
    v.status = "正在下载更新...";
    v.progress = 0;
    v.progressShown = true;
  });
  if (!start) return;
  run_([this, url, hash] {
    downloaded(controller_.DownloadUpdateDesk(url, hash, [this](double p) { progressed(p); }));
  });
}

void UpdatePanelLogic::progressed(double percent) {
  // A percent of 42.5 becomes 0.425. A following 42.55 differs by 0.0005 and is skipped below, but
  // a fraction of 1 is published however small the step.
  const double fraction = std::clamp(percent / 100.0, 0.0, 1.0);
  std::lock_guard lk(mu_);
  // One step per tenth of a percent is all a bar can show; the rest would
  // only queue redraws.
  if (std::abs(fraction - view_.progress) < 0.001 && fraction < 1) return;
  view_.progress = fraction;
  if (show_) show_(view_);
}

void UpdatePanelLogic::downloaded(const util::Status& result) {
  change([&](UpdateView& v) {
    if (!result) {
      v.status = "下载失败: " + result.error().message();
      v.progressShown = false;
      // lastResult_ is kept on failure, so pressing the button again retries with the same
      // address.
      v.downloadEnabled = true;
      return;
    }
    downloaded_ = true;
    v.progress = 1;
    v.status = "更新已下载，点击「重启生效」";
    v.downloadShown = false;
    v.restartShown = v.restartEnabled = true;
  });
}

// Runs on the calling thread, and mu_ is held only while an error is written to the view.
void UpdatePanelLogic::doRestart() {
  auto exe = restart_.executablePath();
  if (!exe) {
    change([&](UpdateView& v) { v.status = "重启失败: " + exe.error().message(); });
    return;
  }
  // The new process is started before anything is shut down, so if that fails this one keeps
  // running and shows the error.
  if (auto started = restart_.startProcess(*exe, restart_.args); !started) {
    change([&](UpdateView& v) { v.status = "启动新版本失败: " + started.error().message(); });
    return;
  }
  // Shutdown has to come before the exit, because the system's exitProcess runs no destructors.
  controller_.Shutdown("更新重启");
  restart_.exitProcess(0);
}

}  // namespace quobel::gui

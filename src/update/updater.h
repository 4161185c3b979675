#pragma once

// The desktop self-updater: the version check against the update service, the
// download, integrity check and swap of the running executable, and the
// automatic check loop. Status changes go to the process-wide current state
// (state::stateManager()); while none is installed they are skipped.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>

#include "update/check_version.h"
#include "util/error.h"

namespace quobel::update {

// Points the client at another check end point, for tests of the built program:
// "<check URL>" or "<check URL>;<CA bundle file>" (the URL holds no ';'). The
// bundle then replaces the system's roots for the check and the download.
inline constexpr const char* kUpdateEndpointEnv = "QUOBEL_UPDATE_TEST_ENDPOINT";

// Refusal of a download while another one of the same updater runs.
inline constexpr const char* kDownloadBusyText = "已有更新正在下载安装, 请等待其结束";

using ProgressFn = std::function<void(double percent)>;

struct UpdaterOptions {
  // "https://" + the build's update host + kCheckVersionPath.
  std::string checkUrl;
  // CA bundle for the check and the download; empty: the system's roots.
  std::string caFile;
  // The user id sent with every check (the build's kUpdateUserId).
  std::string userId;
  std::chrono::milliseconds checkTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds updateCheckInterval{std::chrono::minutes(10)};
  // A download that receives nothing for this long fails.
  std::chrono::milliseconds downloadStallTimeout{std::chrono::seconds(60)};
  // The file that an install replaces: ExecutablePath() by default.
  std::function<util::Result<std::string>()> executablePath;
  // How files are renamed (std::filesystem::rename by default); tests replace
  // it to make one step of the swap fail.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>
      rename;

  // The build's settings.
  static UpdaterOptions Defaults();
  // Defaults(), with checkUrl and caFile taken from kUpdateEndpointEnv when it
  // is set and not empty.
  static UpdaterOptions FromEnvironment();
};

// One per process (the controller's): the download guard and the one-loop
// guard are per object. Every operation may be called from any thread. The
// object must outlive every call; Stop ends them promptly.
class Updater {
 public:
  explicit Updater(UpdaterOptions options = UpdaterOptions::FromEnvironment());
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Asks the service whether another desktop build is offered. Changes no
  // status; holds no state, so any number may run at once.
  util::Result<DeskUpgradeResult> CheckUpdateDesk();

  // Downloads pkgUrl beside the executable P as P.tmp, checks its SHA-256
  // against pkgHash (hex, either case) and swaps it in, keeping P as P.old
  // until it can be deleted. Status: UpdateInstalling, then UpdateReady or, on
  // any failure, UpdateAvailable with P left as it was. onProgress, when
  // given, is called on this thread with the percentage received, only when
  // the response declares its length. A call while another runs fails at once
  // with kDownloadBusyText and changes no status.
  util::Status DownloadAndApplyDesk(const std::string& pkgUrl, const std::string& pkgHash,
                                    const ProgressFn& onProgress = nullptr);

  // The automatic loop: one cycle at once, then one every updateCheckInterval,
  // until Stop. Meant to run on a task of its own. Returns at once when a loop
  // of this updater already runs; a crash inside a cycle is logged and ends
  // the loop (the call returns), and a later call may start a new one.
  void AutoUpdateDesk();

  // Ends the loop and aborts the transfers under way; later calls of
  // AutoUpdateDesk return at once. Does not wait.
  void Stop();

  const UpdaterOptions& options() const { return options_; }

 private:
  void runCycle();
  util::Status downloadAndApply(const std::string& pkgUrl, const std::string& pkgHash,
                                const ProgressFn& onProgress);
  util::Status install(const std::string& exe, const std::string& tmp, const std::string& old,
                       const std::string& pkgHash);
  bool alreadyInstalled(const DeskUpgradeResult& offer);
  // Waits until `deadline`; false when stopped first.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);

  const UpdaterOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> downloading_{false};
  std::atomic<bool> looping_{false};

  std::mutex mu_;  // guards the two fields below and pairs with wake_
  std::condition_variable wake_;
  std::string installedVersion_;  // the last version the loop installed
  std::string installedHash_;     // digest of the last package installed, lower case
};

}  // namespace quobel::update

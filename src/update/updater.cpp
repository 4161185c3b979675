/*
 * Carries a desktop update from the version check to the swapped executable. AutoUpdateDesk runs
 * runCycle on a schedule; a cycle asks CheckUpdateDesk for an offer and, unless that is manual or
 * already installed, hands it to DownloadAndApplyDesk, which streams the package to P.tmp, checks
 * its digest and renames it into place. Stop sets one flag, which ends the loop's wait and is
 * handed to both kinds of transfer as their cancel flag. What was installed last is remembered
 * under mu_, so that a repeated offer is not downloaded twice.
 */
#include "update/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "log/log.h"
#include "quobel/build_config.h"
#include "state/state.h"
#include "update/digest.h"
#include "update/executable_path.h"
#include "update/http_transfer.h"
#include "update/package_file.h"
#include "util/panic.h"
#include "util/panic_trace.h"
#include "util/stack_trace.h"

namespace quobel::update {
namespace {

namespace fs = std::filesystem;
using util::Error;

void setUpdateStatus(state::UpdateStatus status) {
  if (auto st = state::stateManager()) st->SetUpdateStatus(status);
}

void setServerVersion(const std::string& version) {
  if (auto st = state::stateManager()) st->SetServerVersion(version);
}

tl::unexpected<Error> wrapped(const std::string& context, const Error& cause) {
  return tl::unexpected(Error::Wrap(context, cause));
}

// The lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char may hold.
std::string lowerCase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Uses the overload that reports through an error_code, so a failed step of the swap comes back as
// a value and install can undo the step before it.
std::error_code renameWithStd(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// Fills in the hooks the caller left empty, so that they can be called later without a check.
// Hooks already set are kept, which makes it harmless that Defaults() and the constructor both
// apply it.
UpdaterOptions completed(UpdaterOptions o) {
  if (!o.executablePath) o.executablePath = [] { return ExecutablePath(); };
  if (!o.rename) o.rename = &renameWithStd;
  return o;
}

// Removes the download file on every way out of a download, unless it has
// already become the executable (then there is nothing left to remove).
class TmpFileGuard {
 public:
  explicit TmpFileGuard(std::string path) : path_(std::move(path)) {}
  ~TmpFileGuard() {
    if (!created_) return;
    // Closed before the removal, because Windows does not delete a file that the C runtime still
    // holds open.
    file_.reset();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  TmpFileGuard(const TmpFileGuard&) = delete;
  TmpFileGuard& operator=(const TmpFileGuard&) = delete;

  util::Status Create() {
    auto f = PackageFile::Create(path_);
    if (!f) return tl::unexpected(f.error());
    file_ = std::move(*f);
    created_ = true;
    return {};
  }
  PackageFile* file() const { return file_.get(); }

 private:
  std::string path_;
  std::unique_ptr<PackageFile> file_;
  bool created_ = false;
};

class FlagGuard {
 public:
  explicit FlagGuard(std::atomic<bool>& flag) : flag_(flag) {}
  ~FlagGuard() { flag_ = false; }
  FlagGuard(const FlagGuard&) = delete;
  FlagGuard& operator=(const FlagGuard&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

UpdaterOptions UpdaterOptions::Defaults() {
  UpdaterOptions o;
  o.checkUrl = fmt::format("https://{}{}", build::kUpdateHost, kCheckVersionPath);
  o.userId = build::kUpdateUserId;
  return completed(std::move(o));
}

UpdaterOptions UpdaterOptions::FromEnvironment() {
  UpdaterOptions o = Defaults();
  const char* env = std::getenv(kUpdateEndpointEnv);
  if (env == nullptr || *env == '\0') return o;
  const std::string value = env;
  const auto semi = value.find(';');
  // "U;F" gives checkUrl "U" and caFile "F". With "U" alone, semi is npos and substr takes the
  // whole string, leaving caFile as Defaults() had it.
  o.checkUrl = value.substr(0, semi);
  if (semi != std::string::npos) o.caFile = value.substr(semi + 1);
  return o;
}

Updater::Updater(UpdaterOptions options) : options_(completed(std::move(options))) {}

Updater::~Updater() { Stop(); }

void Updater::Stop() {
  {
    std::lock_guard lk(mu_);
    // Set under mu_ although it is atomic: otherwise waitUntil could test the flag, miss the
    // notification that follows, and sleep on until its deadline.
    stop_ = true;
  }
  wake_.notify_all();
}

util::Result<DeskUpgradeResult> Updater::CheckUpdateDesk() {
  auto body = EncodeCheckVersionReq(NewCheckVersionReq(state::Version, options_.userId));
  if (!body) return wrapped("序列化请求失败: ", body.error());

  HttpRequest req;
  req.method = "POST";
  req.url = options_.checkUrl;
  // An empty value would make curl drop the header; "Name;" sends it empty.
  req.headers = {"Content-Type: application/json",
                 options_.userId.empty() ? "User_id;" : "User_id: " + options_.userId};
  req.body = std::move(*body);
  req.caFile = options_.caFile;
  req.timeout = options_.checkTimeout;
  req.cancel = &stop_;

  std::string respBody;
  HttpHandlers handlers;
  handlers.onData = [&](std::string_view piece) -> util::Status {
    respBody.append(piece);
    return {};
  };
  auto status = Transfer(req, handlers);
  if (!status) {
    const TransferFailure& f = status.error();
    switch (f.stage) {
      case TransferStage::Setup:
        return wrapped("创建请求失败: ", f.error);
      case TransferStage::Send:
        return wrapped("请求失败: ", f.error);
      case TransferStage::Receive:
      case TransferStage::Handler:
        return wrapped("读取响应失败: ", f.error);
    }
  }
  return ReadCheckVersionAnswer(*status, respBody, state::Version);
}

util::Status Updater::DownloadAndApplyDesk(const std::string& pkgUrl, const std::string& pkgHash,
                                           const ProgressFn& onProgress) {
  // Two installs would share P.tmp and P.old.
  if (downloading_.exchange(true)) return util::Fail(kDownloadBusyText);
  // Made only once the exchange has returned false, so a refused call never clears the flag of the
  // download that is running.
  FlagGuard release(downloading_);

  setUpdateStatus(state::UpdateInstalling);
  log::Infof("桌面端开始下载更新: {}", pkgUrl);
  util::Status result;
  try {
    result = downloadAndApply(pkgUrl, pkgHash, onProgress);
  } catch (...) {
    // An exception must not leave the status at UpdateInstalling, so it is reset before the
    // exception goes on to the caller.
    setUpdateStatus(state::UpdateAvailable);
    throw;
  }
  if (!result) {
    setUpdateStatus(state::UpdateAvailable);
    return result;
  }
  {
    // Recorded here and not in runCycle, so that the loop also recognises a package that was
    // installed by a direct call.
    std::lock_guard lk(mu_);
    installedHash_ = lowerCase(pkgHash);
  }
  setUpdateStatus(state::UpdateReady);
  return result;
}

util::Status Updater::downloadAndApply(const std::string& pkgUrl, const std::string& pkgHash,
                                       const ProgressFn& onProgress) {
  auto exePath = options_.executablePath();
  if (!exePath) return wrapped("获取可执行文件路径失败: ", exePath.error());
  const std::string exe = *exePath;
  // The suffixes keep both files in the executable's own directory, so the swap can be done by
  // renaming: "/opt/app" gives "/opt/app.tmp" and "/opt/app.old".
  const std::string tmp = exe + ".tmp";
  const std::string old = exe + ".old";

  TmpFileGuard tmpFile(tmp);
  std::int64_t declared = -1;
  std::int64_t received = 0;

  HttpRequest req;
  req.url = pkgUrl;
  req.caFile = options_.caFile;
  req.stallTimeout = options_.downloadStallTimeout;
  req.cancel = &stop_;

  // The handlers fail with the final error texts; Transfer hands them back.
  HttpHandlers handlers;
  handlers.onHead = [&](long status, std::int64_t length) -> util::Status {
    // Checked before Create, so the body of an error answer never reaches the disk and no P.tmp is
    // made for it.
    if (status != 200) return util::Fail(fmt::format("下载返回状态码 {}", status));
    declared = length;
    if (auto s = tmpFile.Create(); !s) return wrapped("创建临时文件失败: ", s.error());
    return {};
  };
  handlers.onData = [&](std::string_view piece) -> util::Status {
    if (auto s = tmpFile.file()->Write(piece); !s) return wrapped("写入临时文件失败: ", s.error());
    received += static_cast<std::int64_t>(piece.size());
    // Without a positive length there is nothing to divide by, and no progress is reported. With
    // 2048 bytes declared, 512 received give 25.0.
    if (declared > 0 && onProgress) {
      onProgress(static_cast<double>(received) / static_cast<double>(declared) * 100.0);
    }
    return {};
  };

  auto status = Transfer(req, handlers);
  if (!status) {
    const TransferFailure& f = status.error();
    switch (f.stage) {
      case TransferStage::Handler:
        return util::Fail(f.error);
      case TransferStage::Setup:
      case TransferStage::Send:
        return wrapped("下载失败: ", f.error);
      case TransferStage::Receive:
        return wrapped("读取下载数据失败: ", f.error);
    }
  }
  // onHead creates the file, so a transfer that succeeds without having called it leaves nothing
  // to close or install.
  if (tmpFile.file() == nullptr) return util::Fail("下载失败: no response");
  // Has to precede install, which opens the file again by its path for the digest and then renames
  // it.
  if (auto s = tmpFile.file()->Close(); !s) return wrapped("写入临时文件失败: ", s.error());
  return install(exe, tmp, old, pkgHash);
}

util::Status Updater::install(const std::string& exe, const std::string& tmp,
                              const std::string& old, const std::string& pkgHash) {
  // Computed from the file after it was closed, not from the pieces as they came in, so a fault in
  // writing them shows up too.
  auto digest = Sha256File(tmp);
  if (!digest) return wrapped("更新包完整性校验失败: ", digest.error());
  if (pkgHash.empty()) return util::Fail("更新包完整性校验失败: 服务端没有提供 SHA-256 摘要");
  if (!DigestMatches(*digest, pkgHash)) {
    return util::Fail(
        fmt::format("更新包完整性校验失败: SHA-256 为 {}, 应为 {}", *digest, pkgHash));
  }

  // The download was made with 0666; where files carry an execute bit the new
  // build needs the running one's bits, or it could not be started.
  std::error_code ec;
  // For example, a running build with 0755 passes that on to a download that a umask of 022 left
  // at 0644.
  if (const fs::file_status st = fs::status(exe, ec); !ec) {
    fs::permissions(tmp, st.permissions(), fs::perm_options::replace, ec);
    if (ec) return util::Fail(fmt::format("安装新版本失败: chmod {}: {}", tmp, ec.message()));
  }

  // Clears a backup left by an earlier install. The outcome is ignored because the rename below
  // reports its own failure.
  fs::remove(old, ec);
  // The running build is moved aside, not overwritten: Windows lets a running executable be
  // renamed but not replaced.
  if (auto err = options_.rename(exe, old)) {
    return util::Fail(fmt::format("备份当前版本失败: rename {} {}: {}", exe, old, err.message()));
  }
  // Nothing lies at exe until this succeeds, so on failure the backup is renamed back before the
  // error of this step is returned.
  if (auto err = options_.rename(tmp, exe)) {
    (void)options_.rename(old, exe);
    return util::Fail(fmt::format("安装新版本失败: rename {} {}: {}", tmp, exe, err.message()));
  }
  // Fails on Windows while the old build runs; the next install removes it.
  fs::remove(old, ec);
  log::Infof("桌面端更新下载完成: {} -> {}", state::Version, exe);
  return {};
}

bool Updater::alreadyInstalled(const DeskUpgradeResult& offer) {
  std::lock_guard lk(mu_);
  // Either match is enough, so an offer with the same version but another hash also counts as
  // installed. The empty checks keep a fresh updater, which has installed nothing, from matching
  // an offer with blank fields.
  if (!installedVersion_.empty() && offer.Version == installedVersion_) return true;
  return !installedHash_.empty() && DigestMatches(installedHash_, offer.PkgHash);
}

bool Updater::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  // The predicate is tested before sleeping as well, so an earlier Stop returns at once, and
  // spurious wake-ups go back to waiting.
  wake_.wait_until(lk, deadline, [&] { return stop_.load(); });
  return !stop_;
}

void Updater::AutoUpdateDesk() {
  if (stop_ || looping_.exchange(true)) return;
  FlagGuard release(looping_);
  log::Infof("桌面端自动更新启动, endpoint: {}", options_.checkUrl);
  try {
    // Already due, so the first wait does not block and the first cycle starts immediately.
    auto next = std::chrono::steady_clock::now();
    while (waitUntil(next)) {
      runCycle();
      // Like a ticker: a cycle that overran its tick is followed by one at once.
      next += options_.updateCheckInterval;
      // With a 10 minute interval, a cycle from 0:00 to 0:03 is followed by one at 0:10. If it
      // lasts until 0:25, next becomes 0:25 instead of 0:10, so missed ticks do not pile up.
      next = std::max(next, std::chrono::steady_clock::now());
    }
  } catch (...) {
    log::Infof("AutoUpdateDesk 运行异常: {}", util::PanicValue(std::current_exception()));
    std::fprintf(stderr, "%s\n", util::CurrentStackTrace(util::kPanicTraceLimit).c_str());
  }
}

void Updater::runCycle() {
  log::Infof("桌面端检查更新...");
  auto offer = CheckUpdateDesk();
  // A failed check leaves the last status standing, and the loop simply asks again at the next
  // tick.
  if (!offer) {
    log::Infof("桌面端检查更新出错: {}", offer.error());
    return;
  }
  if (!offer->HasUpdate) {
    log::Infof("桌面端没有可用更新");
    setUpdateStatus(state::UpdateNone);
    return;
  }
  log::Infof("桌面端发现新版本: {}, 类型: {}", offer->Version, offer->UpgradeType);
  setServerVersion(offer->Version);
  // The loop only announces such an offer; it never downloads it.
  if (offer->UpgradeType == "manual") {
    setUpdateStatus(state::UpdateAvailable);
    return;
  }
  // The running version stays the same until a restart, so the same offer
  // comes back every cycle; it is on disk already.
  if (alreadyInstalled(*offer)) {
    log::Infof("桌面端新版本 {} 已安装, 重启后生效", offer->Version);
    setUpdateStatus(state::UpdateReady);
    return;
  }
  log::Infof("桌面端自动下载更新: {}", offer->PkgUrl);
  // The callee sets the status itself. Being refused because another download runs ends here too;
  // installedVersion_ then stays as it was.
  if (auto s = DownloadAndApplyDesk(offer->PkgUrl, offer->PkgHash, nullptr); !s) {
    log::Errorf("桌面端自动下载更新失败: {}", s.error());
    return;
  }
  std::lock_guard lk(mu_);
  installedVersion_ = offer->Version;
}

}  // namespace quobel::update

/*
 * Tests the download and the swap of the executable, on success, on failure, under overlap and
 * after an exception. The tests give the updater a temporary install folder and a package on a
 * local service, call DownloadAndApplyDesk, then check the files, the program's printed text and
 * the status events. A successful run goes from installing to ready; a failed one goes from
 * installing back to available and leaves the old program in place. Programs are really started,
 * because equal bytes alone would not show that an installed file can run.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "update/updater.h"
#include "update_test_support.h"

namespace quobel::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const std::string kInstallingEvent = StatusEvent(state::UpdateInstalling);
const std::string kReadyEvent = StatusEvent(state::UpdateReady);
const std::string kAvailableEvent = StatusEvent(state::UpdateAvailable);

class UpdateDownloadTest : public ::testing::Test {
 protected:
  // The folder is a parameter because the table tests make a new one for each case, and an install
  // changes it.
  UpdaterOptions Options(const InstallDir& dir) const {
    UpdaterOptions o = UpdaterOptions::Defaults();
    o.checkUrl = service.CheckUrl();
    o.caFile = service.CaFile();
    o.executablePath = [exe = dir.exe().string()] { return util::Result<std::string>(exe); };
    return o;
  }

  // The old executable is where it was, whole and runnable, and no download
  // file is left beside it.
  static void ExpectUntouched(const InstallDir& dir, const std::string& original) {
    EXPECT_EQ(ReadFile(dir.exe()), original);
    EXPECT_EQ(dir.Run(), "old-4.0.4");
    // This asks for a regular file rather than mere existence, because one failure case puts a
    // folder at that path on purpose and it stays there.
    EXPECT_FALSE(fs::is_regular_file(dir.tmp()));
  }

  UpdateService service;
  std::shared_ptr<LogCapture> logs = LogCapture::Install();
  const std::string pkg = ProgramPrinting("new-4.1.0", 200000);
  const std::string hash = Sha256Hex(pkg);
  // Declared after hash because the lambda reads it during construction. The cast to unsigned char
  // is needed since toupper is undefined for negative values.
  const std::string upperHash = [this] {
    std::string up = hash;
    for (char& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return up;
  }();
};

TEST_F(UpdateDownloadTest, InstallsBesideTheExecutable) {
  using Framing = PackageAnswer::Framing;
  struct Case {
    const char* name;
    Framing framing;
    std::string path;  // under the service
    std::string digest;
    bool progress;  // the length is declared
  };
  // The three framings differ in how the end of the body is known; just a declared length gives a
  // total to work out percentages from. The last case shows that digests are compared without
  // regard to letter case.
  const std::vector<Case> cases = {
      {"declared length", Framing::Length, "/pkg/a", hash, true},
      {"chunked, no length", Framing::Chunked, "/pkg/a", hash, false},
      {"until close, no length", Framing::UntilClose, "/pkg/a", hash, false},
      {"after a redirect", Framing::Length, "/redirect/a", hash, true},
      {"digest in upper case", Framing::Length, "/pkg/a", upperHash, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDir dir;
    auto st = RecordingState::Install();
    service.SetPackage("a", {200, pkg, c.framing});
    Updater updater(Options(dir));

    std::vector<double> progress;
    auto s = updater.DownloadAndApplyDesk(service.Url(c.path), c.digest,
                                          [&](double p) { progress.push_back(p); });
    ASSERT_TRUE(s.has_value()) << s.error().message();

    EXPECT_EQ(ReadFile(dir.exe()), pkg);
    EXPECT_EQ(dir.Run(), "new-4.1.0") << "the new build must start";
    EXPECT_FALSE(fs::exists(dir.tmp()));
    EXPECT_FALSE(fs::exists(dir.old())) << "a backup that can be deleted is deleted";
    EXPECT_EQ(st->Events(), (std::vector<std::string>{kInstallingEvent, kReadyEvent}));
    EXPECT_TRUE(logs->Has("桌面端开始下载更新: " + service.Url(c.path)));
    EXPECT_TRUE(logs->Has("桌面端更新下载完成: 4.0.4 -> " + dir.exe().string()));

    // Without a declared length the callback must not be called at all, rather than be given a
    // guessed figure.
    if (!c.progress) {
      EXPECT_TRUE(progress.empty());
      continue;
    }
    ASSERT_GE(progress.size(), 2u) << "one call per piece";
    EXPECT_EQ(progress.back(), 100.0);
    // Starting from zero with a strict comparison means that a first call with 0 percent, or a
    // repeated value, would fail.
    double prev = 0;
    for (double p : progress) {
      // The step is turned back into bytes before it is compared. For a body of 200,000 bytes a
      // piece of 32,768 is 16.384 points, so at least seven calls would be needed to reach 100.
      // The small allowance absorbs floating-point rounding.
      EXPECT_GT(p, prev);
      // No piece is larger than 32,768 bytes.
      EXPECT_LE((p - prev) / 100.0 * static_cast<double>(pkg.size()), 32768.0 + 1e-6);
      prev = p;
    }
  }
}

TEST_F(UpdateDownloadTest, AStaleBackupIsReplacedByTheRunningBuild) {
  InstallDir dir;
  auto st = RecordingState::Install();
  // A leftover backup from an earlier update must neither block the new one nor be taken for the
  // build that was running.
  WriteFile(dir.old(), "stale backup of 3.0.0");
  // Read before the install, since afterwards this path holds the new build.
  const std::string running = ReadFile(dir.exe());
  service.SetPackage("a", {200, pkg});
  Updater updater(Options(dir));

  ASSERT_TRUE(updater.DownloadAndApplyDesk(service.PackageUrl("a"), hash).has_value());
  EXPECT_EQ(dir.Run(), "new-4.1.0");
  // Here the backup could be deleted; where the running file is locked it stays
  // and must then hold the build that was running.
  if (fs::exists(dir.old())) {
    EXPECT_EQ(ReadFile(dir.old()), running);
  }
}

// P runs while it is replaced, as the client does when it updates itself:
// Windows lets a running program's file be renamed, but not removed or
// written over.
TEST_F(UpdateDownloadTest, ARunningExecutableIsSwappedOrPutBack) {
  struct Case {
    const char* name;
    bool moveInFails;
  };
  for (const Case c : {Case{"swapped", false}, Case{"the move-in fails: put back", true}}) {
    SCOPED_TRACE(c.name);
    InstallDir dir;
    const std::string original = ReadFile(dir.exe());
    auto running = dir.Start();
    ASSERT_TRUE(running);
    // Waiting for the printed line proves that the program is really running before its file is
    // replaced.
    ASSERT_EQ(running->ReadLine(), "old-4.0.4");
    UpdaterOptions o = Options(dir);
    if (c.moveInFails) {
      // This replacement fails just the move of the downloaded file, known by its .tmp source. The
      // backup rename and the one that puts it back still reach the file system, so the recovery
      // path is exercised for real.
      o.rename = [](const fs::path& from, const fs::path& to) {
        if (from.extension() == ".tmp") return std::make_error_code(std::errc::permission_denied);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
      };
    }
    service.SetPackage("a", {200, pkg});
    Updater updater(o);

    auto s = updater.DownloadAndApplyDesk(service.PackageUrl("a"), hash);
    EXPECT_EQ(s.has_value(), !c.moveInFails);
    EXPECT_FALSE(fs::exists(dir.tmp()));
    if (c.moveInFails) {
      // This starts a second copy from the restored path while the first is still running.
      ExpectUntouched(dir, original);
      EXPECT_FALSE(fs::exists(dir.old()));
    } else {
      EXPECT_EQ(ReadFile(dir.exe()), pkg);
      EXPECT_EQ(dir.Run(), "new-4.1.0");
      // Where the running file is locked the backup stays, holding that build.
      if (fs::exists(dir.old())) {
        EXPECT_EQ(ReadFile(dir.old()), original);
      }
    }
    // Finish ends the program's input and waits, so status 0 means it kept running through the
    // swap and then left normally.
    EXPECT_EQ(running->Finish(), 0) << "the running build goes on undisturbed";
  }
}

// The cases follow the steps of an update: request, body, digest, path lookup, download file,
// backup and move-in. Wherever it breaks off, the outcome must be the same untouched executable
// and the same two events.
TEST_F(UpdateDownloadTest, EveryFailureLeavesTheExecutableAsItWas) {
  int closedPort;
  {
    // A service is started and destroyed just to obtain a port that no longer answers.
    UpdateService gone;
    closedPort = gone.Port();
  }
  struct Case {
    const char* name;
    // Prepares the folder and service; returns the URL and digest to use.
    std::function<std::pair<std::string, std::string>(InstallDir&, UpdaterOptions&)> setup;
    std::string error;  // exact, or a prefix when it ends with '*'
  };
  const std::vector<Case> cases = {
      {"404 download",
       [&](InstallDir&, UpdaterOptions&) {
         // No package of this name is set, so the service answers 404.
         return std::pair{service.PackageUrl("missing"), hash};
       },
       "下载返回状态码 404"},
      {"wrong digest",
       [&](InstallDir&, UpdaterOptions&) {
         service.SetPackage("a", {200, pkg});
         // The digest is well formed but belongs to other content, so the transfer succeeds and
         // the comparison is what fails.
         return std::pair{service.PackageUrl("a"), Sha256Hex("something else")};
       },
       "更新包完整性校验失败: *"},
      {"empty digest",
       [&](InstallDir&, UpdaterOptions&) {
         service.SetPackage("a", {200, pkg});
         // An empty digest is a failed check, not a request to skip it.
         return std::pair{service.PackageUrl("a"), std::string()};
       },
       "更新包完整性校验失败: *"},
      {"download stalls halfway",
       [&](InstallDir&, UpdaterOptions& o) {
         // Shortened from the default 60s to keep the test quick; the value also appears in the
         // expected message as "2s".
         o.downloadStallTimeout = 2s;
         service.SetPackage("slow", {200, pkg, PackageAnswer::Framing::Length, true});
         return std::pair{service.PackageUrl("slow"), hash};
       },
       "读取下载数据失败: no data received for 2s"},
      {"nothing listens",
       [&](InstallDir&, UpdaterOptions&) {
         return std::pair{fmt::format("https://127.0.0.1:{}/pkg/a", closedPort), hash};
       },
       "下载失败: *"},
      {"not an http URL",
       [&](InstallDir& d, UpdaterOptions&) {
         // The URL names a file that exists, so the failure comes from the scheme and not from a
         // missing file.
         return std::pair{"file://" + d.exe().string(), hash};
       },
       "下载失败: *"},
      {"executable path unknown",
       [&](InstallDir&, UpdaterOptions& o) {
         o.executablePath = [] { return util::Result<std::string>(util::Fail("no /proc")); };
         service.SetPackage("a", {200, pkg});
         return std::pair{service.PackageUrl("a"), hash};
       },
       "获取可执行文件路径失败: no /proc"},
      {"download file cannot be created",
       [&](InstallDir& d, UpdaterOptions&) {
         // A folder at the download path keeps a file of that name from being created.
         fs::create_directory(d.tmp());
         service.SetPackage("a", {200, pkg});
         return std::pair{service.PackageUrl("a"), hash};
       },
       "创建临时文件失败: *"},
      {"backup cannot be made",
       [&](InstallDir& d, UpdaterOptions&) {
         fs::create_directory(d.old());
         // The file inside makes the folder non-empty, so a plain remove cannot delete it and the
         // executable cannot be renamed onto it.
         WriteFile(d.old() / "keep", "a folder in the way");
         service.SetPackage("a", {200, pkg});
         return std::pair{service.PackageUrl("a"), hash};
       },
       "备份当前版本失败: *"},
      {"move-in fails and the backup goes back",
       [&](InstallDir&, UpdaterOptions& o) {
         // Just the move out of the .tmp file fails; the rename that restores the backup goes
         // through.
         o.rename = [](const fs::path& from, const fs::path& to) {
           if (from.extension() == ".tmp")
             return std::make_error_code(std::errc::permission_denied);
           std::error_code ec;
           fs::rename(from, to, ec);
           return ec;
         };
         service.SetPackage("a", {200, pkg});
         return std::pair{service.PackageUrl("a"), hash};
       },
       "安装新版本失败: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallDir dir;
    auto st = RecordingState::Install();
    const std::string original = ReadFile(dir.exe());
    UpdaterOptions o = Options(dir);
    // Setup may change the options as well as the folder, so it has to run before the updater is
    // built from them. The original bytes are read earlier still, to keep them independent of it.
    auto [url, digest] = c.setup(dir, o);
    Updater updater(o);

    auto s = updater.DownloadAndApplyDesk(url, digest);
    ASSERT_FALSE(s.has_value());
    const std::string& msg = s.error().message();
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 1))) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    ExpectUntouched(dir, original);
    // Again a test for a regular file: the backup case leaves its own folder at this path, while a
    // backup file left behind would be an error.
    EXPECT_FALSE(fs::is_regular_file(dir.old()));
    // The installing status is set even when the URL or the executable path turns out to be
    // unusable, so each case shows the full pair.
    EXPECT_EQ(st->Events(), (std::vector<std::string>{kInstallingEvent, kAvailableEvent}));
  }
}

TEST_F(UpdateDownloadTest, ASecondDownloadWhileOneRunsIsRefusedAtOnce) {
  InstallDir dir;
  auto st = RecordingState::Install();
  const std::string original = ReadFile(dir.exe());
  service.SetPackage("slow", {200, pkg, PackageAnswer::Framing::Length, true});
  Updater updater(Options(dir));

  // Wait until the first one has received a piece of the body.
  std::promise<void> receiving;
  auto first = std::async(std::launch::async, [&] {
    bool told = false;
    return updater.DownloadAndApplyDesk(service.PackageUrl("slow"), hash, [&](double) {
      // The callback runs once per piece, but a promise accepts one value and throws on a second,
      // so the flag lets just the first call through.
      if (!std::exchange(told, true)) receiving.set_value();
    });
  });
  ASSERT_EQ(receiving.get_future().wait_for(kWait), std::future_status::ready);

  // The call is made on this thread, so a download that queued behind the first instead of being
  // refused would hold the test here.
  auto second = updater.DownloadAndApplyDesk(service.PackageUrl("slow"), hash);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), kDownloadBusyText);
  EXPECT_EQ(st->Events(), (std::vector<std::string>{kInstallingEvent}))
      << "the refusal sets nothing";
  // One request in total shows that the refusal came before the service was contacted.
  EXPECT_EQ(service.Downloads("slow"), 1);

  // Stop aborts the first one, which then cleans up like any failure.
  updater.Stop();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready);
  // The future hands over the first call's result, and would rethrow here if that call had ended
  // in an exception.
  auto s = first.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "读取下载数据失败: transfer cancelled");
  ExpectUntouched(dir, original);
  EXPECT_EQ(st->Events(), (std::vector<std::string>{kInstallingEvent, kAvailableEvent}));
}

TEST_F(UpdateDownloadTest, ACrashInTheProgressCallbackStillCleansUp) {
  InstallDir dir;
  auto st = RecordingState::Install();
  const std::string original = ReadFile(dir.exe());
  service.SetPackage("a", {200, pkg});
  Updater updater(Options(dir));

  // The exception must reach the caller, but not before the download file is gone and the status
  // is back at available, as the next checks show.
  EXPECT_THROW(updater.DownloadAndApplyDesk(service.PackageUrl("a"), hash,
                                            [](double) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  ExpectUntouched(dir, original);
  // Compared before the second download, which adds events of its own.
  EXPECT_EQ(st->Events(), (std::vector<std::string>{kInstallingEvent, kAvailableEvent}));
  // The guard against overlapping downloads was released.
  EXPECT_TRUE(updater.DownloadAndApplyDesk(service.PackageUrl("a"), hash).has_value());
}

}  // namespace
}  // namespace quobel::update

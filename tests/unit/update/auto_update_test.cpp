/*
 * Runs the updater's background loop against a local update service and compares status events,
 * log lines, download counts and the text the installed program prints. Loop starts AutoUpdateDesk
 * on a second thread and stops it in its destructor. Because the two threads run side by side, the
 * tests first wait for a log line, an event count or a request count, and where exact results
 * matter they close the Loop's scope before comparing. The fixture's Options joins the service,
 * its CA file and a temporary install folder into one set of updater options.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "update/updater.h"
#include "update_test_support.h"

namespace quobel::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Status changes are recorded as StatusEvent strings, whereas a reported server version is
// recorded as plain text such as "server 4.1.0", so the expected lists below mix both forms.
const std::string kNone = StatusEvent(state::UpdateNone);
const std::string kInstalling = StatusEvent(state::UpdateInstalling);
const std::string kReady = StatusEvent(state::UpdateReady);
const std::string kAvailable = StatusEvent(state::UpdateAvailable);

// Runs an updater's loop on a thread of its own and stops it at the end.
class Loop {
 public:
  // The launch policy forces a real thread; a deferred task would not start until someone waited
  // for it. The updater is held by reference and must outlive the Loop, so tests declare it first.
  explicit Loop(Updater& u)
      : updater_(u), done_(std::async(std::launch::async, [&u] { u.AutoUpdateDesk(); })) {}
  // Stop has to come before the wait, otherwise the wait would last until the loop ended by
  // itself. Once the destructor returns, the loop records no further event or log line.
  ~Loop() {
    updater_.Stop();
    done_.wait();
  }
  // Whether the loop has ended by itself within the wait.
  bool Ended(std::chrono::milliseconds timeout = kWait) {
    // A wait does not fetch the result, so an exception that escaped the loop would not be
    // rethrown here.
    return done_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  Updater& updater_;
  std::future<void> done_;
};

class AutoUpdateTest : public ::testing::Test {
 protected:
  // The one-hour default leaves time for just the cycle at start; tests that need several cycles
  // pass 50ms.
  UpdaterOptions Options(std::chrono::milliseconds interval = 1h) const {
    UpdaterOptions o = UpdaterOptions::Defaults();
    o.checkUrl = service.CheckUrl();
    o.caFile = service.CaFile();
    o.updateCheckInterval = interval;
    // The path is captured by value, so the function does not depend on the folder object.
    o.executablePath = [exe = dir.exe().string()] { return util::Result<std::string>(exe); };
    return o;
  }

  // The package URL is fixed to "a", so a test that expects a download must also set package "a"
  // on the service.
  std::string Offer(const std::string& version, const std::string& type,
                    const std::string& digest) const {
    return CheckBody({{"quobel_client_desk", "windows", "amd64", version, type,
                       service.PackageUrl("a"), digest}});
  }

  UpdateService service;
  InstallDir dir;
  std::shared_ptr<RecordingState> st = RecordingState::Install();
  std::shared_ptr<LogCapture> logs = LogCapture::Install();
  // The hash is computed from pkg, and members are initialised in declaration order, so pkg must
  // stay above it.
  const std::string pkg = ProgramPrinting("new-4.1.0", 100000);
  const std::string hash = Sha256Hex(pkg);
};

TEST_F(AutoUpdateTest, OneCycleMovesTheStateAsDesigned) {
  struct Case {
    const char* name;
    CheckAnswer answer;
    std::vector<std::string> events;
    std::string lastLog;  // the cycle's final log line
    int downloads;
    std::string runs;  // what P prints afterwards
  };
  const std::string url = service.PackageUrl("a");
  // The type is matched with its exact case: "manual" stops at the available status, while
  // "Manual", "" and "force" go straight on to the install.
  const std::vector<Case> cases = {
      {"no update", {200, CheckBody({})}, {kNone}, "桌面端没有可用更新", 0, "old-4.0.4"},
      {"check fails: the status stays",
       {500, "boom"},
       {},
       "桌面端检查更新出错: 服务器返回状态码 500: boom",
       0,
       "old-4.0.4"},
      {"\"manual\" waits for the user",
       {200, Offer("4.1.0", "manual", hash)},
       {"server 4.1.0", kAvailable},
       "桌面端发现新版本: 4.1.0, 类型: manual",
       0,
       "old-4.0.4"},
      {"\"Manual\" installs at once",
       {200, Offer("4.1.0", "Manual", hash)},
       {"server 4.1.0", kInstalling, kReady},
       "桌面端更新下载完成: 4.0.4 -> ",
       1,
       "new-4.1.0"},
      {"an empty type installs at once",
       {200, Offer("4.1.0", "", hash)},
       {"server 4.1.0", kInstalling, kReady},
       "桌面端自动下载更新: " + url,
       1,
       "new-4.1.0"},
      {"a failed install is logged as an error",
       {200, Offer("4.1.0", "force", Sha256Hex("other"))},
       {"server 4.1.0", kInstalling, kAvailable},
       "[ERROR]",
       1,
       "old-4.0.4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A successful install replaces the executable, so a shared folder would make the next case
    // start from new-4.1.0 instead of old-4.0.4.
    InstallDir cycleDir;
    st = RecordingState::Install();
    logs = LogCapture::Install();
    service.SetCheck(c.answer);
    service.SetPackage("a", {200, pkg});
    // The service lives through the whole table, so downloads are counted as a difference from
    // this value.
    const int before = service.Downloads("a");
    UpdaterOptions o = Options();
    o.executablePath = [exe = cycleDir.exe().string()] { return util::Result<std::string>(exe); };
    Updater updater(o);
    {
      Loop loop(updater);
      // Both waits stand inside the scope because leaving it stops the updater and could cut off a
      // running install. The log line alone does not prove that the last event has been recorded.
      ASSERT_TRUE(logs->WaitFor(c.lastLog));
      ASSERT_TRUE(st->WaitEvents(c.events.size()));
    }
    // The loop has ended here, so the lists and counts can no longer change while they are
    // compared.
    EXPECT_EQ(st->Events(), c.events);
    EXPECT_EQ(service.Downloads("a") - before, c.downloads);
    EXPECT_EQ(cycleDir.Run(), c.runs);
    EXPECT_EQ(logs->Count("桌面端自动更新启动, endpoint: " + service.CheckUrl()), 1u);
    EXPECT_EQ(logs->Count("桌面端检查更新..."), 1u) << "one cycle at start, the next an hour later";
  }
  // By now logs holds the capture of the last case, the wrong digest; inside the table that case
  // waited just for the "[ERROR]" mark.
  EXPECT_TRUE(logs->Has("桌面端自动下载更新失败: 更新包完整性校验失败: "));
}

TEST_F(AutoUpdateTest, ChecksAtStartThenEveryInterval) {
  Updater updater(Options(50ms));
  Loop loop(updater);
  EXPECT_TRUE(service.WaitChecks(4));
  // Three lines are awaited for four checks, since the fourth request may have been recorded
  // before its answer was handled.
  EXPECT_TRUE(logs->WaitFor("桌面端没有可用更新", 3));
}

TEST_F(AutoUpdateTest, OnlyOneLoopRunsPerUpdater) {
  Updater updater(Options());
  Loop first(updater);
  // The first loop must have begun before the second call is made, or the second could become the
  // one that runs.
  ASSERT_TRUE(service.WaitChecks(1));
  auto second = std::async(std::launch::async, [&] { updater.AutoUpdateDesk(); });
  EXPECT_EQ(second.wait_for(kWait), std::future_status::ready) << "a second loop returns at once";
  EXPECT_EQ(service.Checks().size(), 1u);
  // A zero wait merely asks for the present state: the first loop should still be sitting out its
  // hour.
  EXPECT_FALSE(first.Ended(0ms));
}

// The running version stays 4.0.4 until a restart, so every cycle is offered
// the build it already installed.
TEST_F(AutoUpdateTest, AnInstalledVersionIsNotDownloadedAgain) {
  service.SetCheck({200, Offer("4.1.0", "auto", hash)});
  service.SetPackage("a", {200, pkg});
  Updater updater(Options(50ms));
  {
    Loop loop(updater);
    ASSERT_TRUE(service.WaitChecks(4));
    ASSERT_TRUE(logs->WaitFor("桌面端新版本 4.1.0 已安装, 重启后生效", 2));
  }
  EXPECT_EQ(service.Downloads("a"), 1);
  EXPECT_EQ(dir.Run(), "new-4.1.0");
  const auto events = st->Events();
  // The first cycle gives three events and the next adds a server version and a ready status,
  // which makes five; further cycles may add more before the stop.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3),
            (std::vector<std::string>{"server 4.1.0", kInstalling, kReady}));
  // After the install no later cycle may show the installing status, which would mean a second
  // download had begun.
  for (std::size_t i = 3; i < events.size(); ++i) {
    EXPECT_TRUE(events[i] == kReady || events[i] == "server 4.1.0") << events[i];
  }
}

TEST_F(AutoUpdateTest, ABuildInstalledFromThePanelIsNotDownloadedAgain) {
  service.SetCheck({200, Offer("4.1.0", "auto", hash)});
  service.SetPackage("a", {200, pkg});
  Updater updater(Options());
  // This install is called directly, before the loop exists, and must finish first so that the
  // loop's first cycle finds version 4.1.0 already in place.
  ASSERT_TRUE(updater.DownloadAndApplyDesk(service.PackageUrl("a"), hash).has_value());
  {
    Loop loop(updater);
    ASSERT_TRUE(logs->WaitFor("桌面端新版本 4.1.0 已安装, 重启后生效"));
  }
  EXPECT_EQ(service.Downloads("a"), 1);
  // The direct call gives the first two events and reports no server version; the last two come
  // from the loop's cycle, which sets ready again without installing.
  EXPECT_EQ(st->Events(), (std::vector<std::string>{kInstalling, kReady, "server 4.1.0", kReady}));
}

TEST_F(AutoUpdateTest, ACrashEndsTheLoopOnly) {
  service.SetCheck({200, Offer("4.1.0", "manual", hash)});
  // Makes the recorder throw when the server version is reported, which happens on the loop's
  // thread in the middle of a cycle.
  st->CrashOnServerVersion();
  Updater updater(Options(50ms));
  Loop loop(updater);
  ASSERT_TRUE(loop.Ended()) << "the loop ends by itself";
  // An escaped exception would also have made the future ready, so this line is what shows that
  // the loop caught and logged it.
  EXPECT_TRUE(logs->Has("AutoUpdateDesk 运行异常: state exploded"));
  EXPECT_EQ(service.Checks().size(), 1u) << "no check after the crash";
}

}  // namespace
}  // namespace quobel::update

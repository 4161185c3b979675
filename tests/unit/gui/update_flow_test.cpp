/*
 * Drives the update panel's logic through check, download and restart without a window, a network
 * or a real process. A fake controller supplies the results, and the fixture records the views
 * shown, the programs started and the exit codes. Work that the panel posts lands in a queue, so a
 * test calls an action, looks at the busy view, then calls RunTasks and looks at the outcome. The
 * shared client state reaches the same panel by a second path, onState, and several tests mix the
 * two.
 */
#include "gui/update_flow.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace quobel::gui {
namespace {

// Answers the check and the download as told; records quits.
class FakeController : public IUpdateController {
 public:
  util::Result<update::DeskUpgradeResult> CheckUpdateDesk() override {
    ++checks;
    return check;
  }
  // Progress is replayed inside the call, before the result is returned, so the reports come even
  // when the download is set to fail. Address and hash are joined by a blank to let a test compare
  // one string.
  util::Status DownloadUpdateDesk(const std::string& pkgUrl, const std::string& pkgHash,
                                  const update::ProgressFn& onProgress) override {
    downloads.push_back(pkgUrl + " " + pkgHash);
    for (double p : progress) {
      if (onProgress) onProgress(p);
    }
    return download;
  }
  void Shutdown(const std::string& message) override { quits.push_back(message); }

  // Left alone, the check succeeds with no update in it and the download succeeds without
  // reporting progress.
  util::Result<update::DeskUpgradeResult> check = update::DeskUpgradeResult{};
  util::Status download;
  std::vector<double> progress;
  int checks = 0;
  std::vector<std::string> downloads;
  std::vector<std::string> quits;
};

// An empty url makes an update that is announced but cannot be fetched.
update::DeskUpgradeResult Offer(const std::string& url) {
  update::DeskUpgradeResult r;
  r.HasUpdate = true;
  r.Version = "4.1.0";
  r.PkgUrl = url;
  r.UpgradeType = "manual";
  r.PkgHash = "abc123";
  return r;
}

// Tasks run when the test says so, so the view can be seen in between.
class UpdateFlowTest : public ::testing::Test {
 protected:
  UpdateFlowTest()
      : logic(
            ctl, [this](const UpdateView& v) { shown.push_back(v); },
            RestartOps{[this]() -> util::Result<std::string> {
                         // Setting exeError or startError makes that step of the restart fail with
                         // the given text; while unset, the step succeeds.
                         if (exeError) return util::Fail(*exeError);
                         return std::string("/opt/quobel/quobel");
                       },
                       {"/opt/quobel/quobel", "-config", "/home/u/quobel.conf"},
                       [this](const std::string& path,
                              const std::vector<std::string>& args) -> util::Status {
                         // Path and arguments go into one flat list, path first.
                         started.push_back(path);
                         started.insert(started.end(), args.begin(), args.end());
                         if (startError) return util::Fail(*startError);
                         return {};
                       },
                       [this](int status) { exits.push_back(status); }},
            [this](std::function<void()> task) { tasks.push_back(std::move(task)); }) {}

  // Each task is taken off the queue before it runs, so a task may post another one; the loop runs
  // until nothing is left.
  void RunTasks() {
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }

  FakeController ctl;
  std::vector<UpdateView> shown;
  std::deque<std::function<void()>> tasks;
  std::optional<std::string> exeError, startError;
  std::vector<std::string> started;
  std::vector<int> exits;
  // Declared last: the callbacks given to it write to the fields above, which must be built before
  // it and outlive it.
  UpdatePanelLogic logic;
};

TEST_F(UpdateFlowTest, StartsWithTheVersionAndOnlyTheCheckButton) {
  const UpdateView v = logic.view();
  EXPECT_EQ(v.currentVersion, "当前版本: 4.0.4");
  EXPECT_EQ(v.latestVersion, "最新版本: --");
  EXPECT_EQ(v.status, "");
  EXPECT_TRUE(v.checkEnabled);
  EXPECT_FALSE(v.downloadShown || v.restartShown || v.progressShown);
}

TEST_F(UpdateFlowTest, CheckDownloadRestartCycle) {
  ctl.check = Offer("https://u.example/p");
  ctl.progress = {25, 50, 100};
  logic.doCheckUpdate();
  // The task is still queued here, so this is the view during the check, with the button off to
  // prevent a second one.
  EXPECT_FALSE(logic.view().checkEnabled);
  EXPECT_EQ(logic.view().status, "正在检查更新...");
  RunTasks();
  UpdateView v = logic.view();
  EXPECT_EQ(v.status, "发现新版本 4.1.0，点击「下载更新」获取");
  EXPECT_EQ(v.latestVersion, "最新版本: 4.1.0");
  EXPECT_TRUE(v.checkEnabled && v.downloadShown && v.downloadEnabled);
  EXPECT_FALSE(v.restartShown);

  // Forget the views of the check, so that the bar values below come from the download alone.
  shown.clear();
  logic.doDownload();
  v = logic.view();
  EXPECT_EQ(v.status, "正在下载更新...");
  EXPECT_FALSE(v.downloadEnabled);
  EXPECT_TRUE(v.progressShown);
  EXPECT_EQ(v.progress, 0);
  RunTasks();
  EXPECT_EQ(ctl.downloads, std::vector<std::string>{"https://u.example/p abc123"});
  std::vector<double> bar;
  for (const auto& s : shown) bar.push_back(s.progress);
  // Percentages become fractions: 25, 50 and 100 give 0.25, 0.5 and 1. The leading 0 is the view
  // at the start, the second 1 the view after the download has returned.
  EXPECT_EQ(bar, (std::vector<double>{0, 0.25, 0.5, 1, 1}));
  v = logic.view();
  EXPECT_EQ(v.status, "更新已下载，点击「重启生效」");
  EXPECT_FALSE(v.downloadShown);
  EXPECT_TRUE(v.restartShown && v.restartEnabled);

  logic.doRestart();
  // The path appears twice: once as the program to start and once as the first of its arguments.
  EXPECT_EQ(started, (std::vector<std::string>{"/opt/quobel/quobel", "/opt/quobel/quobel",
                                               "-config", "/home/u/quobel.conf"}));
  EXPECT_EQ(ctl.quits, std::vector<std::string>{"更新重启"});
  EXPECT_EQ(exits, std::vector<int>{0});
}

// The controller's default result holds no update, and the running version is then shown as the
// newest.
TEST_F(UpdateFlowTest, NoNewerBuildShowsTheRunningVersion) {
  logic.doCheckUpdate();
  RunTasks();
  const UpdateView v = logic.view();
  EXPECT_EQ(v.status, "已是最新版本");
  EXPECT_EQ(v.latestVersion, "最新版本: 4.0.4");
  EXPECT_TRUE(v.checkEnabled);
  EXPECT_FALSE(v.downloadShown || v.downloadEnabled);
}

TEST_F(UpdateFlowTest, FailedCheckEnablesTheCheckAgain) {
  ctl.check = util::Fail("请求失败: timeout");
  logic.doCheckUpdate();
  RunTasks();
  EXPECT_EQ(logic.view().status, "检查更新失败: 请求失败: timeout");
  EXPECT_TRUE(logic.view().checkEnabled);
}

// The address comes from the check's result, not from the shared state. The button may therefore
// be enabled with nothing to fetch, and doDownload must then say so without posting a task.
TEST_F(UpdateFlowTest, DownloadWithoutACheckResultHasNoAddress) {
  // An update announced by the background check alone.
  logic.onState("4.0.4", "4.1.0", state::UpdateAvailable);
  EXPECT_TRUE(logic.view().downloadEnabled);
  logic.doDownload();
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(logic.view().status, "没有可用的下载地址");

  // A check that found a version but no address ends the same way.
  ctl.check = Offer("");
  logic.doCheckUpdate();
  RunTasks();
  logic.doDownload();
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(logic.view().status, "没有可用的下载地址");
}

TEST_F(UpdateFlowTest, FailedDownloadHidesTheBarAndOffersTheDownloadAgain) {
  ctl.check = Offer("https://u.example/p");
  ctl.download = util::Fail("已有更新正在下载安装, 请等待其结束");
  logic.doCheckUpdate();
  RunTasks();
  logic.doDownload();
  RunTasks();
  const UpdateView v = logic.view();
  EXPECT_EQ(v.status, "下载失败: 已有更新正在下载安装, 请等待其结束");
  EXPECT_FALSE(v.progressShown);
  EXPECT_TRUE(v.downloadEnabled);
}

// No progress is reported here, so just the start and the end are shown.
TEST_F(UpdateFlowTest, DownloadWithoutKnownSizeJumpsFromZeroToOne) {
  ctl.check = Offer("https://u.example/p");
  logic.doCheckUpdate();
  RunTasks();
  shown.clear();
  logic.doDownload();
  RunTasks();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].progress, 0);
  EXPECT_EQ(shown[1].progress, 1);
}

TEST_F(UpdateFlowTest, SharedStateMovesThePanelAlong) {
  logic.onState("4.0.4", "", state::UpdateNone);
  // An empty version from the state replaces the "--" of the start.
  EXPECT_EQ(logic.view().latestVersion, "最新版本: ");
  EXPECT_EQ(logic.view().status, "");

  logic.onState("4.0.4", "4.1.0", state::UpdateInstalling);
  UpdateView v = logic.view();
  EXPECT_EQ(v.status, "正在下载更新...");
  EXPECT_TRUE(v.progressShown);
  EXPECT_FALSE(v.downloadEnabled);

  logic.onState("4.0.4", "4.1.0", state::UpdateReady);
  v = logic.view();
  EXPECT_EQ(v.status, "更新已下载，点击「重启生效」");
  EXPECT_EQ(v.progress, 1);
  EXPECT_TRUE(v.restartShown && v.restartEnabled && v.progressShown);
  EXPECT_FALSE(v.downloadShown);

  logic.onState("4.0.4", "4.1.0", state::UpdateAvailable);
  v = logic.view();
  // Unlike the text after a check, this one does not name the version.
  EXPECT_EQ(v.status, "发现新版本，点击「下载更新」获取");
  EXPECT_TRUE(v.downloadShown && v.downloadEnabled);
  EXPECT_FALSE(v.restartShown || v.restartEnabled || v.progressShown);
}

// The later source wins: 4.1.0 from the check gives way to the state's empty version.
TEST_F(UpdateFlowTest, AStateAfterACheckReplacesTheNewestVersionShown) {
  ctl.check = Offer("https://u.example/p");
  logic.doCheckUpdate();
  RunTasks();
  logic.onState("4.0.4", "", state::UpdateNone);
  EXPECT_EQ(logic.view().latestVersion, "最新版本: ");
}

TEST_F(UpdateFlowTest, RestartFailuresKeepTheClientRunning) {
  exeError = "readlink /proc/self/exe: gone";
  logic.doRestart();
  EXPECT_EQ(logic.view().status, "重启失败: readlink /proc/self/exe: gone");
  // Cleared so that the second attempt gets past finding the executable and fails at starting it.
  exeError.reset();
  startError = "fork/exec /opt/quobel/quobel: permission denied";
  logic.doRestart();
  EXPECT_EQ(logic.view().status, "启动新版本失败: fork/exec /opt/quobel/quobel: permission denied");
  // Neither failure may reach the shutdown or the exit, or the user would be left with no client
  // at all.
  EXPECT_TRUE(ctl.quits.empty());
  EXPECT_TRUE(exits.empty());
}

}  // namespace
}  // namespace quobel::gui

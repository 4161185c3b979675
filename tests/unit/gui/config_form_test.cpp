/*
 * Exercises the logic behind the settings panel without a window: what it shows for the autostart
 * box, what a save writes to the record, the file and the autostart value, and which texts it
 * reports. A test builds a panel over a record, a file path and a fake autostart store, loads the
 * autostart state, then saves a form. A save changes the record, then writes the file, and turns
 * to autostart only after the write succeeded. The last two tests save while other threads save or
 * read, and look for mixed address and token pairs.
 */
#include "gui/config_form.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "autostart/autostart.h"
#include "config/config_for_test.h"
#include "config/record_lock.h"

namespace quobel::gui {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The autostart value as the registry would hold it, with failures to order.
struct FakeAutoStart {
  std::optional<std::string> value;  // the value's data; none: absent
  std::optional<std::string> readError, enableError, disableError;
  bool unsupported = false;
  bool dropAfterWrite = false;  // something outside removes the value at once
  std::vector<std::string> calls;

  // Supplies query, enable, disable and the program's own path, in the order AutoStartOps takes
  // them. The first three capture this fake by pointer, so it must stay in place while a panel
  // uses them; tests replace its contents by assignment. Calls are logged before any ordered
  // failure is returned, so failed attempts are listed too.
  AutoStartOps Ops() {
    return {[this]() -> util::Result<bool> {
              calls.push_back("query");
              if (unsupported) return util::Fail(autostart::ErrUnsupported);
              if (readError) return util::Fail(*readError);
              return value.has_value();
            },
            [this](const std::string& exe, const std::string& cfg) -> util::Status {
              calls.push_back("enable " + exe + " " + cfg);
              if (enableError) return util::Fail(*enableError);
              value = exe;
              // Reports success although the value is already gone, which a caller can discover
              // only by querying again.
              if (dropAfterWrite) value.reset();
              return {};
            },
            [this]() -> util::Status {
              calls.push_back("disable");
              if (disableError) return util::Fail(*disableError);
              value.reset();
              return {};
            },
            []() -> util::Result<std::string> { return std::string("/opt/quobel/quobel"); }};
  }
};

class ConfigFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs apart, and remove_all clears what an
    // aborted run with the same id may have left.
    dir = fs::temp_directory_path() /
          ("quobel-config-form-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = (dir / "quobel.conf").string();
    // Old values differ from what the tests save, so a field that was not updated stands out.
    // LogTo is not part of the form and has to come through a save unchanged.
    record.ServerAddr = "old.example:5432";
    record.AuthToken = "old-token";
    record.LogLevel = "info";
    record.LogTo = "stdout";
  }
  void TearDown() override { fs::remove_all(dir); }

  ConfigPanelLogic Panel() { return ConfigPanelLogic(record, path, fake.Ops()); }

  fs::path dir;
  std::string path;
  config::ClientConfig record;
  FakeAutoStart fake;
};

TEST_F(ConfigFormTest, LogLevelIsSelectedOnlyOnAnExactMatch) {
  // Matching is case-sensitive, and -1 stands for no selection, so an unknown level from the file
  // is not silently shown as another one.
  EXPECT_EQ(logLevelIndex("debug"), 0);
  EXPECT_EQ(logLevelIndex("error"), 3);
  EXPECT_EQ(logLevelIndex("Info"), -1);
  EXPECT_EQ(logLevelIndex("fatal"), -1);
  EXPECT_EQ(logLevelIndex(""), -1);
}

TEST_F(ConfigFormTest, AutoStartMessageTable) {
  // The first argument is the state before the save and the second the wanted one; equal arguments
  // give the "no change" texts.
  EXPECT_EQ(buildAutoStartMessage(false, true), "已开启开机自启，下次登录 Windows 后会自动启动");
  EXPECT_EQ(buildAutoStartMessage(true, false), "已关闭开机自启，下次登录 Windows 后不会自动启动");
  EXPECT_EQ(buildAutoStartMessage(true, true), "开机自启保持开启状态，没有变化");
  EXPECT_EQ(buildAutoStartMessage(false, false), "开机自启保持关闭状态，没有变化");
}

TEST_F(ConfigFormTest, UnsupportedSystemDisablesTheBoxAndEverySaveSaysSo) {
  fake.unsupported = true;
  auto panel = Panel();
  const AutoStartState st = panel.loadAutoStartState();
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.label, "当前系统不支持开机自启设置");

  // Surrounding spaces are kept; no option selected saves an empty level.
  const SaveOutcome out = panel.saveConfig({" new.example:7000 ", " tok ", "", true});
  EXPECT_EQ(out.label, "配置已保存，当前系统不支持开机自启设置");
  EXPECT_EQ(out.notice.title, "保存成功");
  EXPECT_EQ(out.notice.body, "配置已保存，当前系统不支持开机自启设置");
  // The one query comes from loadAutoStartState. The form asks for autostart, yet the save neither
  // enables it nor queries again once the system is known not to support it.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"query"});  // nothing applied

  EXPECT_EQ(record.ServerAddr, " new.example:7000 ");
  const std::string saved = ReadFile(path);
  EXPECT_NE(saved.find("server_addr: \" new.example:7000 \""), std::string::npos) << saved;
  EXPECT_NE(saved.find("auth_token: \" tok \""), std::string::npos) << saved;
  EXPECT_NE(saved.find("log_level: \"\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("log_to: stdout"), std::string::npos) << saved;
#ifndef _WIN32
  // Windows keeps the owner-only rule in a DACL, which the config tests check.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
}

TEST_F(ConfigFormTest, UnreadableStateOtherThanUnsupported) {
  fake.readError = "query autostart failed: exit status 5";
  const AutoStartState st = Panel().loadAutoStartState();
  EXPECT_FALSE(st.available);
  EXPECT_EQ(st.label, "读取开机自启状态失败: query autostart failed: exit status 5");
}

struct ApplyCase {
  const char* name;
  bool before;  // the value exists when the panel is made
  bool target;  // the check box at the save
  const char* label;
};

TEST_F(ConfigFormTest, ConfirmedAutoStartOutcomes) {
  const std::vector<ApplyCase> cases = {
      {"switch on", false, true, "配置已保存，已开启开机自启，下次登录 Windows 后会自动启动"},
      {"switch off", true, false, "配置已保存，已关闭开机自启，下次登录 Windows 后不会自动启动"},
      {"stays on, value rewritten", true, true, "配置已保存，开机自启保持开启状态，没有变化"},
      {"stays off, no value", false, false, "配置已保存，开机自启保持关闭状态，没有变化"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeAutoStart{};
    // The content does not matter to the panel's state, just that a value exists; "old" makes a
    // rewrite by enable visible.
    if (c.before) fake.value = "old";
    auto panel = Panel();
    EXPECT_EQ(panel.loadAutoStartState().checked, c.before);
    const SaveOutcome out = panel.saveConfig({"a:1", "t", "warn", c.target});
    EXPECT_EQ(out.label, c.label);
    EXPECT_EQ(out.notice.title, "保存成功");
    EXPECT_EQ(out.notice.body, c.label);
    EXPECT_EQ(fake.value.has_value(), c.target);
    if (c.target) {
      // calls[0] is the query from loading, so the enable comes next. That holds for "stays on" as
      // well, where the existing "old" is replaced by the current program path.
      EXPECT_EQ(fake.calls[1], "enable /opt/quobel/quobel " + path);
    }
  }
}

TEST_F(ConfigFormTest, FailedAutoStartAfterTheFileWasWritten) {
  struct FailCase {
    const char* name;
    std::function<void(FakeAutoStart&)> arrange;
    bool target;
    std::string error;
  };
  const std::vector<FailCase> cases = {
      {"enable fails", [](FakeAutoStart& f) { f.enableError = "enable autostart failed: x"; }, true,
       "enable autostart failed: x"},
      {"disable fails", [](FakeAutoStart& f) { f.disableError = "disable autostart failed: y"; },
       false, "disable autostart failed: y"},
      {"value gone right after writing", [](FakeAutoStart& f) { f.dropAfterWrite = true; }, true,
       "写入启动项后校验失败，请手动重新打开本页确认状态"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake = FakeAutoStart{};
    // Starts from the opposite of the target so that the save has a real change to make: no value
    // before enabling, "old" before disabling.
    fake.value = c.target ? std::nullopt : std::optional<std::string>("old");
    auto panel = Panel();
    panel.loadAutoStartState();
    // Faults are set after the state was loaded, so the panel starts out as available. In the
    // third case enable succeeds but drops the value, and the failure comes from reading it back.
    c.arrange(fake);
    const SaveOutcome out = panel.saveConfig({"b:2", "t", "debug", c.target});
    EXPECT_EQ(out.label, "配置已保存，但开机自启设置失败: " + c.error);
    EXPECT_EQ(out.notice.title, "开机自启设置失败");
    EXPECT_EQ(out.notice.body, c.error);
    // An autostart failure does not undo the save: the new address is in the file all the same.
    EXPECT_NE(ReadFile(path).find("server_addr: b:2"), std::string::npos);
  }
}

TEST_F(ConfigFormTest, UnwritableFileReportsAndLeavesAutoStartAlone) {
  // Has to be changed before Panel() is called, which passes the path on. The missing parent
  // folder is what makes the write fail.
  path = (dir / "missing-folder" / "quobel.conf").string();
  auto panel = Panel();
  panel.loadAutoStartState();
  const SaveOutcome out = panel.saveConfig({"c:3", "t", "info", true});
  EXPECT_EQ(out.label.rfind("保存失败: ", 0), 0u) << out.label;
  EXPECT_EQ(out.notice.title, "保存失败");
  EXPECT_EQ("保存失败: " + out.notice.body, out.label);
  // Still just the query from loading: with no file written, autostart must not be pointed at it.
  EXPECT_EQ(fake.calls, std::vector<std::string>{"query"});
  // The record was changed first; the file never came to be.
  EXPECT_EQ(record.ServerAddr, "c:3");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigFormTest, SavesCloseTogetherNeverTearTheFile) {
  fake.unsupported = true;
  auto panel = Panel();
  panel.loadAutoStartState();
  std::vector<std::thread> savers;
  // Address and token share the thread's number, so a mix of two saves is detectable. Fewer than
  // ten threads keep it to one digit, which the single-character lookup below relies on.
  for (int i = 0; i < 8; ++i) {
    savers.emplace_back([&panel, i] {
      const std::string n = std::to_string(i);
      for (int k = 0; k < 20; ++k)
        panel.saveConfig({"host" + n + ":1", "token" + n, "info", false});
    });
  }
  for (auto& t : savers) t.join();
  // Whichever save came last, its address and token are the file's pair.
  const std::string saved = ReadFile(path);
  const auto at = saved.find("server_addr: host");
  ASSERT_NE(at, std::string::npos) << saved;
  const char n = saved[at + std::string("server_addr: host").size()];
  EXPECT_NE(saved.find(std::string("auth_token: token") + n + "\n"), std::string::npos) << saved;
  // The record must end with the same save as the file. If its update and the file write were not
  // ordered together, two savers could each win one of them.
  EXPECT_EQ(record.ServerAddr, std::string("host") + n + ":1");
}

TEST_F(ConfigFormTest, ReadersOfTheSharedRecordNeverSeeHalfASave) {
  // The shared record, as the connection reads it while the panel saves.
  config::ResetConfigForTest();
  // A missing file is enough here: the load installs a record of defaults for GetConfig() to
  // return, and the panel then edits that record directly.
  ASSERT_TRUE(config::LoadConfig((dir / "absent.conf").string()).cfg);
  fake.unsupported = true;
  ConfigPanelLogic panel(*config::GetConfig(), path, fake.Ops());
  panel.loadAutoStartState();
  std::atomic<bool> done{false};
  std::thread saver([&] {
    for (int k = 0; k < 200; ++k) {
      // k % 10 keeps the number to one digit, so substr(4, 1) below reads all of it: "host7:1"
      // gives "7", and the token must then be "token7".
      const std::string n = std::to_string(k % 10);
      panel.saveConfig({"host" + n + ":1", "token" + n, "info", false});
    }
    done = true;
  });
  int mixed = 0, reads = 0;
  while (!done) {
    // Works on a copy taken in one step. Reading the two fields from the live record one after the
    // other could fall on both sides of a save and count as mixed.
    const config::ClientConfig copy = config::CopyConfig();
    ++reads;
    if (copy.ServerAddr.rfind("host", 0) != 0) continue;  // before the first save
    if (copy.AuthToken != "token" + copy.ServerAddr.substr(4, 1)) ++mixed;
  }
  saver.join();
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  config::ResetConfigForTest();
}

}  // namespace
}  // namespace quobel::gui

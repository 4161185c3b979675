/*
 * Tests a single update check: the request it posts, how it reads the service's answer, the error
 * text for failures on the way, and the options taken from the environment. The first fixture
 * points an updater at a local HTTPS service and records status events, because a check must leave
 * the status alone. Tables of cases feed answers or changed options to CheckUpdateDesk and compare
 * the result or the message. The second fixture edits the process environment, so it clears the
 * variable after each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "quobel/build_config.h"
#include "update/check_version.h"
#include "update/updater.h"
#include "update_test_support.h"

namespace quobel::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Thirty-two letters and digits, the same form that the defaults test demands of the built-in id.
constexpr const char* kUserId = "0123456789abcdefABCDEF0123456789";

class UpdateCheckTest : public ::testing::Test {
 protected:
  UpdaterOptions Options() const {
    UpdaterOptions o = UpdaterOptions::Defaults();
    o.checkUrl = service.CheckUrl();
    o.caFile = service.CaFile();
    // A fixed id replaces the built-in one so that the body and header can be compared literally.
    o.userId = kUserId;
    return o;
  }

  UpdateService service;
  std::shared_ptr<RecordingState> st = RecordingState::Install();
};

TEST_F(UpdateCheckTest, PostsTheDesignedBodyAndHeadersWithoutCredentials) {
  Updater updater(Options());
  ASSERT_TRUE(updater.CheckUpdateDesk().has_value());

  const auto checks = service.Checks();
  ASSERT_EQ(checks.size(), 1u);
  const RecordedRequest& r = checks[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, kCheckVersionPath);
  // The whole text is compared, so the order of the keys and the lack of spaces are pinned along
  // with the values.
  EXPECT_EQ(
      r.body,
      R"({"app_id":"quobel_client_desk","app_version":"4.0.4",)"
      R"("tags":{"arch":"amd64","os":"windows"},"user_id":"0123456789abcdefABCDEF0123456789"})");
  std::vector<std::string> names;
  // The loop checks values just for headers that are present; the Contains checks after it make
  // sure that they were sent at all.
  for (const auto& [name, value] : r.headers) {
    names.push_back(name);
    if (name == "User_id") {
      EXPECT_EQ(value, kUserId);
    }
    if (name == "Content-Type") {
      EXPECT_EQ(value, "application/json");
    }
  }
  EXPECT_THAT(names, ::testing::Contains("User_id"));  // canonical form, as sent
  EXPECT_THAT(names, ::testing::Contains("Content-Type"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("Authorization")));
  EXPECT_TRUE(st->Events().empty()) << "a check changes no status";
}

TEST_F(UpdateCheckTest, AnswersOfTheService) {
  // The running version is 4.0.4, so these variants stand for a lower, an equal, a higher and an
  // empty version.
  const DeskPackageInfo older{"quobel_client_desk",
                              "windows",
                              "amd64",
                              "3.9.0",
                              "auto",
                              "https://dl.example/q-3.9.0.exe",
                              "ABCDEF"};
  DeskPackageInfo same = older;
  same.Version = "4.0.4";
  DeskPackageInfo newer = older;
  newer.Version = "9.9.9";
  DeskPackageInfo noVersion = older;
  noVersion.Version = "";

  struct Case {
    const char* name;
    CheckAnswer answer;
    // An empty optional, written {} in the table, expects an error, while DeskUpgradeResult{}
    // expects a successful check that found no update.
    std::optional<DeskUpgradeResult> result;  // else the error below
    std::string error;                        // exact, or a prefix when ends with '*'
  };
  // The version cases fix two rules: the first package alone decides, so a newer second one is
  // ignored, and a version that differs from the running one counts as an update even when lower,
  // as 3.9.0 does. An error code inside an HTTP 200 answer still fails the check, but missing data
  // does not.
  const std::vector<Case> cases = {
      {"HTTP 500 with a body",
       {500, "internal trouble"},
       {},
       "服务器返回状态码 500: internal trouble"},
      {"HTTP 404", {404, ""}, {}, "服务器返回状态码 404: "},
      {"code other than 200",
       {200, R"({"code":401,"msg":"app not registered","data":null})"},
       {},
       "服务端错误: app not registered"},
      {"empty packages", {200, CheckBody({})}, DeskUpgradeResult{}, ""},
      {"no data at all", {200, R"({"code":200})"}, DeskUpgradeResult{}, ""},
      {"own version first, newer second", {200, CheckBody({same, newer})}, DeskUpgradeResult{}, ""},
      {"older version is an update",
       {200, CheckBody({older, newer})},
       DeskUpgradeResult{true, "3.9.0", "https://dl.example/q-3.9.0.exe", "auto", "ABCDEF"},
       ""},
      {"empty version", {200, CheckBody({noVersion})}, DeskUpgradeResult{}, ""},
      {"body is not JSON",
       {200, "<html>oops</html>"},
       {},
       "解析响应失败: *, body: <html>oops</html>"},
      {"code of the wrong type",
       {200, R"({"code":"200"})"},
       {},
       R"(解析响应失败: *, body: {"code":"200"})"},
      {"package of the wrong type",
       {200, R"({"code":200,"data":{"packages":[{"version":7}]}})"},
       {},
       "解析响应失败: *"},
  };

  // One updater serves all the cases, so a failed check must not disturb the checks that follow.
  Updater updater(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.SetCheck(c.answer);
    auto got = updater.CheckUpdateDesk();
    if (c.result) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.result);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const std::string& msg = got.error().message();
    // The star stands for the parser's own wording. The text before and after it is checked
    // separately: "解析响应失败: *, body: <html>oops</html>" needs that beginning and that ending. With
    // the star in last place the ending is empty and matches whatever comes.
    const auto star = c.error.find('*');
    if (star == std::string::npos) {
      EXPECT_EQ(msg, c.error);
    } else {
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, star))) << msg;
      EXPECT_TRUE(msg.ends_with(c.error.substr(star + 1))) << msg;
    }
  }
  EXPECT_TRUE(st->Events().empty());
}

TEST_F(UpdateCheckTest, TransportFailuresCarryTheirCause) {
  int closedPort;
  {
    // This service exists just to obtain a port number; it is destroyed at the closing brace, so
    // its port no longer answers when the cases run.
    UpdateService gone;
    closedPort = gone.Port();
  }
  struct Case {
    const char* name;
    std::function<void(UpdaterOptions&)> change;
    std::string prefix;
    // An empty cause is found in every string, so for such a case the length check is what shows
    // that some cause follows the prefix.
    std::string cause;  // a part of the wrapped cause
  };
  const std::vector<Case> cases = {
      {"system roots do not know the test CA", [](UpdaterOptions& o) { o.caFile.clear(); },
       "请求失败: ", "certificate"},
      {"nothing listens",
       [&](UpdaterOptions& o) {
         o.checkUrl = fmt::format("https://127.0.0.1:{}{}", closedPort, kCheckVersionPath);
       },
       "请求失败: ", ""},
      {"malformed URL", [](UpdaterOptions& o) { o.checkUrl = "https://[::1"; },
       "创建请求失败: ", "https://[::1"},
      {"overall time-out",
       [&](UpdaterOptions& o) {
         // The time-out is cut from the default 30s to 300ms so that the stalled answer fails
         // quickly. The stall stays set on the shared service, so a case added after this one must
         // set its own answer.
         o.checkTimeout = 300ms;
         service.SetCheck({.stall = true});
       },
       "请求失败: ", "timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterOptions o = Options();
    // The change has to be made before the updater is built, because the options are handed over
    // in the constructor.
    c.change(o);
    Updater updater(o);
    auto got = updater.CheckUpdateDesk();
    ASSERT_FALSE(got.has_value());
    const std::string& msg = got.error().message();
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    EXPECT_GT(msg.size(), c.prefix.size()) << "the cause is missing";
    EXPECT_NE(msg.find(c.cause), std::string::npos) << msg;
  }
}

class UpdateEnvironmentTest : public ::testing::Test {
 protected:
  // Environment variables belong to the whole process, so one left set would reach later tests.
  void TearDown() override { UnsetEnv(kUpdateEndpointEnv); }
};

TEST_F(UpdateEnvironmentTest, DefaultsAreTheBuildSettingsAndTheDesignedIntervals) {
  // The variable may already be set in the environment the tests were started from.
  UnsetEnv(kUpdateEndpointEnv);
  const UpdaterOptions o = UpdaterOptions::FromEnvironment();
  EXPECT_EQ(o.checkUrl, std::string("https://") + build::kUpdateHost +
                            "/prod-api/system/upgradeconfig/checkVersion");
  EXPECT_EQ(o.caFile, "");
  EXPECT_EQ(o.userId, build::kUpdateUserId);
  // The service knows desktop clients by an id of this form. (GoogleTest's own
  // regular expressions on Windows have no bracket expressions.)
  EXPECT_TRUE(std::regex_match(o.userId, std::regex("[A-Za-z0-9]{32}"))) << o.userId;
  EXPECT_EQ(o.checkTimeout, 30s);
  EXPECT_EQ(o.updateCheckInterval, 10min);
  EXPECT_EQ(o.downloadStallTimeout, 60s);
}

TEST_F(UpdateEnvironmentTest, TheVariablePointsAtAnotherEndPointAndBundle) {
  // Without a semicolon the whole value is the URL and the bundle stays empty. Nothing has to
  // listen there, since the value is merely read.
  SetEnv(kUpdateEndpointEnv, "https://127.0.0.1:9/check");
  UpdaterOptions o = UpdaterOptions::FromEnvironment();
  EXPECT_EQ(o.checkUrl, "https://127.0.0.1:9/check");
  EXPECT_EQ(o.caFile, "");

  // End to end: an updater made with no arguments talks to the test service.
  UpdateService service;
  // The application, system and architecture fields are empty, yet the package is expected to be
  // accepted; its version differs from the running 4.0.4.
  service.SetCheck({200, CheckBody({{"", "", "", "5.0.0", "auto", "u", "h"}})});
  // The part after the semicolon names the CA bundle, without which the test service's certificate
  // would be refused.
  SetEnv(kUpdateEndpointEnv, (service.CheckUrl() + ";" + service.CaFile()).c_str());
  o = UpdaterOptions::FromEnvironment();
  EXPECT_EQ(o.caFile, service.CaFile());
  EXPECT_EQ(o.userId, build::kUpdateUserId) << "nothing but the end point and bundle changes";
  // Built without arguments, the updater takes its options from the environment, so the variable
  // must be set before this line.
  Updater updater;
  auto got = updater.CheckUpdateDesk();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Version, "5.0.0");
}

}  // namespace
}  // namespace quobel::update

/*
 * Checks how initLogger turns the two configuration values LogTo and LogLevel into the logger's
 * output and threshold. The fixture loads a configuration, Init sets the two values and returns
 * what initLogger printed, and the tests then log a line and look where it went. Configuration,
 * logger and working directory belong to the whole process, so TearDown has to put them back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_for_test.h"
#include "log/log.h"
#include "log_test_support.h"

namespace quobel::log {
namespace {

namespace fs = std::filesystem;
using testing::DateOf;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;

// Runs in a fresh working directory with a default configuration.
class InitLoggerTest : public ::testing::Test {
 protected:
  // The daily file lands in a relative "logs" folder, so the working directory must be the
  // temporary one before initLogger runs.
  void SetUp() override {
    prevCwd_ = fs::current_path();
    fs::current_path(dir_.path());
    ASSERT_FALSE(config::LoadConfig((dir_.path() / "missing.conf").string()).err);
    prevOut_ = SetOutput(nullptr);
    SetLogLevel(Level::Info);
  }
  // The working directory is left here, before dir_ is destroyed, because Windows does not delete
  // a folder that is some process's current one.
  void TearDown() override {
    SetLogpath("std#");
    SetOutput(prevOut_);
    SetLogLevel(Level::Info);
    config::ResetConfigForTest();
    fs::current_path(prevCwd_);
  }
  // initLogger with standard output captured.
  std::string Init(const std::string& logTo, const std::string& logLevel) {
    config::GetConfig()->LogTo = logTo;
    config::GetConfig()->LogLevel = logLevel;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(initLogger());
    return ::testing::internal::GetCapturedStdout();
  }

  TempDir dir_;
  fs::path prevCwd_;
  std::shared_ptr<Writer> prevOut_;
};

TEST_F(InitLoggerTest, MapsTheConfiguredLevel) {
  struct Case {
    std::string value;
    Level want;
    std::string printed;
  };
  // Names are case-sensitive, and an unknown one gives Info but is still printed as written. An
  // empty value gives Warn and prints nothing.
  const std::vector<Case> cases = {
      {"debug", Level::Debug, "level debug\n"}, {"info", Level::Info, "level info\n"},
      {"warn", Level::Warn, "level warn\n"},    {"error", Level::Error, "level error\n"},
      {"fatal", Level::Fatal, "level fatal\n"}, {"trace", Level::Info, "level trace\n"},
      {"WARN", Level::Info, "level WARN\n"},    {"", Level::Warn, ""},
  };
  for (const auto& c : cases) {
    SetLogLevel(Level::Info);
    EXPECT_EQ(Init("stdout", c.value), c.printed) << c.value;
    EXPECT_EQ(GetLogLevel(), c.want) << c.value;
  }
}

TEST_F(InitLoggerTest, OnlyStdoutLogsToStandardOutput) {
  const std::string out = Init("stdout", "");
  EXPECT_EQ(out, "");
  ::testing::internal::CaptureStdout();
  Warn("on the console");
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::EndsWith("\ton the console\n"));
  EXPECT_FALSE(fs::exists("logs"));
}

TEST_F(InitLoggerTest, AnyOtherTargetLogsToTheDailyFile) {
  // The three rounds append to the same daily file, so each looks for its own text. Warn is used
  // because the empty level sets the threshold to Warn, and Flush waits for the queued line.
  for (const std::string logTo : {"file", "whatever", ""}) {
    Init(logTo, "");
    Warn("to the file via ", logTo);
    Flush();
    const fs::path file = fs::path("logs") / (DateOf(std::chrono::system_clock::now()) + ".log");
    EXPECT_THAT(ReadFile(file), HasSubstr("\tto the file via " + logTo + "\n")) << logTo;
  }
}

}  // namespace
}  // namespace quobel::log

// The system-independent half of the log-on start: the value's command line
// and the error texts made from a failed run of the reg tool.
#include "autostart/reg_command.h"

#include <gtest/gtest.h>

#include <string>

namespace quobel::autostart {
namespace {

TEST(AutostartValueDataTest, EachPathKeepsOnePairOfQuotes) {
  struct Case {
    const char* exe;
    const char* cfg;
    const char* data;
  };
  const Case cases[] = {
      {R"(C:\Quobel\quobel.exe)", R"(C:\Quobel\quobel.conf)",
       R"("C:\Quobel\quobel.exe" -gui -config "C:\Quobel\quobel.conf")"},
      {R"(C:\Program Files\Quobel\quobel.exe)", R"(D:\my configs\a b.conf)",
       R"("C:\Program Files\Quobel\quobel.exe" -gui -config "D:\my configs\a b.conf")"},
      {R"("C:\Quo"bel\quobel.exe")", R"(C:\x\"q".conf)",
       R"("C:\Quobel\quobel.exe" -gui -config "C:\x\q.conf")"},
      // Untrimmed: the blanks stay inside the quotes.
      {" C:\\q.exe ", "\"\"C:\\q.conf\"", R"(" C:\q.exe " -gui -config "C:\q.conf")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(autostartValueData(c.exe, c.cfg), c.data) << c.exe << " | " << c.cfg;
  }
}

TEST(RegCommandErrorTest, OnlyExitCodeOneMeansMissing) {
  EXPECT_TRUE(isMissingValueErr(ExitError(1)));
  EXPECT_FALSE(isMissingValueErr(ExitError(2)));
  EXPECT_FALSE(isMissingValueErr(ExitError(0xC0000005UL)));  // the tool crashed
  // A tool that could not be started says nothing about the value.
  EXPECT_FALSE(isMissingValueErr(RunError{util::Error("\"reg\": not found in PATH"), {}}));
}

TEST(RegCommandErrorTest, OutputFollowsOnlyWhenValidUtf8AndNotBlank) {
  struct Case {
    std::string output;
    const char* text;
  };
  const Case cases[] = {
      {"", "enable autostart failed: exit status 5"},
      {" \r\n\t ", "enable autostart failed: exit status 5"},
      {"\r\nERROR: Access is denied.\r\n\r\n",
       "enable autostart failed: exit status 5: ERROR: Access is denied."},
      {"错误: 拒绝访问。\r\n", "enable autostart failed: exit status 5: 错误: 拒绝访问。"},
      // GBK, Latin-1, a cut sequence, an overlong slash, a UTF-16 surrogate.
      {"\xb4\xed\xce\xf3: \xbe\xdc\xbe\xf8\xb7\xc3\xce\xca",
       "enable autostart failed: exit status 5"},
      {"Zugriff verweigert: \xe4", "enable autostart failed: exit status 5"},
      {"denied \xe6\x8b", "enable autostart failed: exit status 5"},
      {"\xc0\xaf", "enable autostart failed: exit status 5"},
      {"\xed\xa0\x80", "enable autostart failed: exit status 5"},
      {"\xf4\x90\x80\x80", "enable autostart failed: exit status 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRegCommandError("enable autostart failed", ExitError(5), c.output).message(),
              c.text)
        << testing::PrintToString(c.output);
  }
}

TEST(RegCommandErrorTest, StartFailureKeepsItsOwnText) {
  const RunError notStarted{util::Error("\"reg\": not found in PATH"), {}};
  EXPECT_EQ(formatRegCommandError("query autostart failed", notStarted, "").message(),
            "query autostart failed: \"reg\": not found in PATH");
}

}  // namespace
}  // namespace quobel::autostart

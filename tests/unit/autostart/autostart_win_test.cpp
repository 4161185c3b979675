// The log-on start against wine's (or Windows') own reg.exe, and against a
// stand-in tool for the failures reg.exe will not produce on demand. Every
// case works under a scratch key of its own; only the case that runs the
// public operations touches the real Run key, and only inside a wine prefix.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "autostart/autostart.h"
#include "autostart/reg_autostart.h"
#include "util/wide_win.h"

namespace quobel::autostart {
namespace {

// It must be a path with a folder part: the PATH case cuts off the file name to get the folder.
const std::string kStandIn = QUOBEL_STAND_IN_REG;

// The data of `value` under `key` (an "HKCU\..." path), read without reg.exe.
std::optional<std::string> readValue(const std::string& key, const std::string& value) {
  // Drops the root name up to the first backslash, so "HKCU\Software\X" becomes "Software\X",
  // relative to HKEY_CURRENT_USER.
  const std::wstring subkey = util::WidenUtf8(key.substr(key.find('\\') + 1));
  const std::wstring name = util::WidenUtf8(value);
  DWORD size = 0;
  // The first call only asks for the size in bytes. A missing key, a missing value and a value
  // that is not REG_SZ all end as nullopt.
  if (::RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr,
                     nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::wstring data(size / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_CURRENT_USER, subkey.c_str(), name.c_str(), RRF_RT_REG_SZ, nullptr,
                     data.data(), &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The size now counts the bytes really written, including the terminator, which has to go before
  // the text can equal an expected string.
  data.resize(size / sizeof(wchar_t));
  while (!data.empty() && data.back() == L'\0') data.pop_back();
  return util::NarrowToUtf8(data);
}

// Wine's ntdll exports wine_get_version and the one in Windows does not, so the export tells them
// apart without running anything.
bool underWine() {
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

void setEnv(const wchar_t* name, const std::string& value) {
  ::SetEnvironmentVariableW(name, value.empty() ? nullptr : util::WidenUtf8(value).c_str());
}

// How the stand-in behaves on its next runs.
struct StandIn {
  // The field order matters, because the cases fill this struct by position: exit code, standard
  // output, standard error, echo.
  unsigned long exitCode = 0;
  std::string stdoutBytes;
  std::string stderrBytes;
  bool echo = false;

  // Writes to this process's environment, which the tool inherits when it starts, so it has to run
  // before the operation under test. All four variables are overwritten each time and nothing
  // carries over from an earlier setup; QUOBEL_STAND_IN_SIGNAL is not among them.
  void apply() const {
    setEnv(L"QUOBEL_STAND_IN_EXIT", std::to_string(exitCode));
    setEnv(L"QUOBEL_STAND_IN_STDOUT", hex(stdoutBytes));
    setEnv(L"QUOBEL_STAND_IN_STDERR", hex(stderrBytes));
    setEnv(L"QUOBEL_STAND_IN_ECHO", echo ? "1" : "");
  }
};

// A key of this process's own under HKCU\Software, removed with all it holds
// when the case ends.
class ScratchKeyTest : public testing::Test {
 protected:
  void TearDown() override {
    ::RegDeleteTreeW(HKEY_CURRENT_USER, util::WidenUtf8(keyName_).c_str());
    StandIn{}.apply();
  }

  // The process id keeps test processes running at the same time out of each other's keys. This
  // member must stay declared before key_, whose initializer reads it.
  const std::string keyName_ =
      "Software\\QuobelAutostartTest-" + std::to_string(::GetCurrentProcessId());
  const std::string key_ = "HKCU\\" + keyName_ + "\\Run";
};

using RegToolTest = ScratchKeyTest;
using StandInRegTest = ScratchKeyTest;

// Turns success into "", so one EXPECT_EQ can cover both outcomes and show the text on a mismatch.
std::string errorText(const util::Status& s) { return s ? "" : s.error().message(); }

TEST_F(RegToolTest, QueryAddQueryAddDeleteDelete) {
  const RegAutostart reg("reg", key_);
  const std::string exe = R"(C:\Quobel\quobel.exe)";
  const std::string cfg = R"(C:\Quobel\quobel.conf)";

  auto enabled = reg.IsEnabled();  // neither the key nor the value exists
  ASSERT_TRUE(enabled) << enabled.error().message();
  EXPECT_FALSE(*enabled);

  // The Enable in the message runs only if the first one failed, because gtest evaluates streamed
  // operands on failure alone.
  ASSERT_TRUE(reg.Enable(exe, cfg)) << errorText(reg.Enable(exe, cfg));
  enabled = reg.IsEnabled();
  ASSERT_TRUE(enabled) << enabled.error().message();
  EXPECT_TRUE(*enabled);
  // Read through the registry API, so a mistake shared by the tool's add and query could not hide
  // here.
  EXPECT_EQ(readValue(key_, "QuobelClient"), autostartValueData(exe, cfg));

  // Again, over the existing value, with another configuration.
  const std::string cfg2 = R"(C:\Quobel\other.conf)";
  auto again = reg.Enable(exe, cfg2);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(readValue(key_, "QuobelClient"), autostartValueData(exe, cfg2));
  enabled = reg.IsEnabled();
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(*enabled);

  auto off = reg.Disable();
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(readValue(key_, "QuobelClient"), std::nullopt);
  enabled = reg.IsEnabled();  // the key remains, the value is gone
  ASSERT_TRUE(enabled) << enabled.error().message();
  EXPECT_FALSE(*enabled);

  // Removing what is already gone counts as success, so Disable can be repeated.
  off = reg.Disable();
  EXPECT_TRUE(off) << off.error().message();
  ::RegDeleteTreeW(HKEY_CURRENT_USER, util::WidenUtf8(keyName_).c_str());
  off = reg.Disable();  // the key is gone as well
  EXPECT_TRUE(off) << off.error().message();
}

TEST_F(RegToolTest, PathsReachTheRegistryWhole) {
  struct Case {
    std::string exe;
    std::string cfg;
    std::string data;
  };
  // Quotes inside a path are dropped and one pair is put around the result: C:\Quo"bel"\quobel.exe
  // is stored as "C:\Quobel\quobel.exe". The data passes through the tool's command line on its
  // way, so its blanks, quotes, backslashes and non-ASCII characters must all survive the quoting
  // there.
  const Case cases[] = {
      {R"(C:\Program Files\Quobel Client\quobel.exe)", R"(C:\Users\A B\my quobel.conf)",
       R"("C:\Program Files\Quobel Client\quobel.exe" -gui -config "C:\Users\A B\my quobel.conf")"},
      {R"(C:\Quo"bel"\quobel.exe)", R"("C:\a "b"\quobel.conf")",
       R"("C:\Quobel\quobel.exe" -gui -config "C:\a b\quobel.conf")"},
      // A backslash right before a quote of the data, and one at its end.
      {R"(C:\Quobel\)", R"(C:\conf\\)", R"("C:\Quobel\" -gui -config "C:\conf\\")"},
      {R"(C:\客户端\quobel.exe)", R"(D:\配置\quobel.conf)",
       R"("C:\客户端\quobel.exe" -gui -config "D:\配置\quobel.conf")"},
  };
  const RegAutostart reg("reg", key_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto st = reg.Enable(c.exe, c.cfg);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(readValue(key_, "QuobelClient"), c.data);
  }
}

TEST_F(RegToolTest, BlankPathsAreRefusedBeforeTheToolRuns) {
  const RegAutostart reg("reg", key_);
  EXPECT_EQ(errorText(reg.Enable("", R"(C:\q.conf)")), "empty executable path");
  EXPECT_EQ(errorText(reg.Enable(" \t\r\n", R"(C:\q.conf)")), "empty executable path");
  EXPECT_EQ(errorText(reg.Enable(R"(C:\q.exe)", "")), "empty config path");
  EXPECT_EQ(errorText(reg.Enable(R"(C:\q.exe)", "  ")), "empty config path");
  // Shows that none of the four refused calls wrote anything.
  EXPECT_EQ(readValue(key_, "QuobelClient"), std::nullopt);
}

// Only inside the test run's own wine prefix: on a real Windows this would
// change the user's log-on programs.
TEST(AutostartWineTest, PublicOperationsUseTheRunKey) {
  if (!underWine()) GTEST_SKIP() << "changes the real Run key; runs under wine only";
  const std::string key(kRunKey);
  const std::string exe = R"(C:\no such folder\quobel.exe)";
  const std::string cfg = R"(C:\no such folder\quobel.conf)";
  // Clears a value left by an interrupted run, which would otherwise fail the first IsEnabled
  // check below.
  ASSERT_TRUE(Disable());
  // A destructor does the cleanup because a failing ASSERT returns from the body at once and would
  // skip a plain call at the end.
  struct Restore {
    ~Restore() { (void)Disable(); }
  } restore;

  auto enabled = IsEnabled();
  ASSERT_TRUE(enabled) << enabled.error().message();
  EXPECT_FALSE(*enabled);
  auto st = Enable(exe, cfg);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readValue(key, "QuobelClient"), autostartValueData(exe, cfg));
  enabled = IsEnabled();
  ASSERT_TRUE(enabled);
  EXPECT_TRUE(*enabled);
  st = Disable();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readValue(key, "QuobelClient"), std::nullopt);
  enabled = IsEnabled();
  ASSERT_TRUE(enabled);
  EXPECT_FALSE(*enabled);
}

TEST_F(StandInRegTest, FailuresBecomeTheDesignedErrorTexts) {
  // The first byte, 0xb4, is a UTF-8 continuation byte with nothing before it, so the text is
  // invalid UTF-8 and the message must end after the exit status.
  const std::string gbk =
      "\xb4\xed\xce\xf3: \xbe\xdc\xbe\xf8\xb7\xc3\xce\xca\r\n";  // 错误: 拒绝访问
  struct Case {
    StandIn tool;
    // For the query, "" means that IsEnabled succeeds and answers false.
    std::string query;  // the error text, "" for none
    std::string enable;
    std::string disable;
  };
  const Case cases[] = {
      {{5, "", ""},
       "query autostart failed: exit status 5",
       "enable autostart failed: exit status 5",
       "disable autostart failed: exit status 5"},
      {{5, " \r\n", "\t\r\n"},
       "query autostart failed: exit status 5",
       "enable autostart failed: exit status 5",
       "disable autostart failed: exit status 5"},
      {{5, gbk, ""},
       "query autostart failed: exit status 5",
       "enable autostart failed: exit status 5",
       "disable autostart failed: exit status 5"},
      // Standard output and standard error, together and trimmed.
      {{2, "\r\nERROR: Access is denied.\r\n", "see the log\r\n"},
       "query autostart failed: exit status 2: ERROR: Access is denied.\r\nsee the log",
       "enable autostart failed: exit status 2: ERROR: Access is denied.\r\nsee the log",
       "disable autostart failed: exit status 2: ERROR: Access is denied.\r\nsee the log"},
      // Exit code 1 is "missing": no value when reading, done when removing.
      {{1, "", "错误: 找不到指定的注册表项或值\r\n"},
       "",
       "enable autostart failed: exit status 1: 错误: 找不到指定的注册表项或值",
       ""},
  };
  // One object serves all rows, since the tool's behaviour comes from the environment at each
  // start and not from this object.
  const RegAutostart reg(kStandIn, key_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enable);
    c.tool.apply();
    auto enabled = reg.IsEnabled();
    if (c.query.empty()) {
      ASSERT_TRUE(enabled) << enabled.error().message();
      EXPECT_FALSE(*enabled);
    } else {
      ASSERT_FALSE(enabled);
      EXPECT_EQ(enabled.error().message(), c.query);
    }
    EXPECT_EQ(errorText(reg.Enable(R"(C:\q.exe)", R"(C:\q.conf)")), c.enable);
    EXPECT_EQ(errorText(reg.Disable()), c.disable);
  }
  // With exit code 0 the answer is true whatever the tool printed: the code decides, not the text.
  StandIn{0, "anything", ""}.apply();
  auto enabled = reg.IsEnabled();
  ASSERT_TRUE(enabled) << enabled.error().message();
  EXPECT_TRUE(*enabled);
}

TEST_F(StandInRegTest, EachOperationPassesTheDesignedArguments) {
  // Any code except 0 and 1 would do: with 1, IsEnabled and Disable would succeed and show no
  // text. The newline after the last echoed argument is trimmed from the message, so the expected
  // texts end without one.
  StandIn{7, "", "", true}.apply();  // a failure shows the echoed arguments
  const RegAutostart reg(kStandIn, key_);
  const std::string exe = R"(C:\Program Files\Quobel\quobel.exe)";
  const std::string cfg = R"(C:\Users\A "B"\quobel.conf)";
  auto enabled = reg.IsEnabled();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(),
            "query autostart failed: exit status 7: query\n" + key_ + "\n/v\nQuobelClient");
  EXPECT_EQ(errorText(reg.Enable(exe, cfg)),
            "enable autostart failed: exit status 7: add\n" + key_ +
                "\n/v\nQuobelClient\n/t\nREG_SZ\n/d\n" +
                R"("C:\Program Files\Quobel\quobel.exe" -gui -config "C:\Users\A B\quobel.conf")" +
                "\n/f");
  EXPECT_EQ(errorText(reg.Disable()),
            "disable autostart failed: exit status 7: delete\n" + key_ + "\n/v\nQuobelClient\n/f");
}

TEST_F(StandInRegTest, ArgumentsArriveWhole) {
  StandIn{0, "", "", true}.apply();
  const std::vector<std::string> args = {
      "plain",      "",          "two words", "a\"b",        R"(a\"b)",    R"(a\\"b)",
      "trailing\\", R"(tr a\\)", "tab\there", R"(C:\Path\)", "\"quoted\"", "客户端 配置"};
  const auto run = RegAutostart(kStandIn, key_).runRegCommand(args);
  ASSERT_FALSE(run.error) << run.error->error.message();
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  // The output of runRegCommand is compared untrimmed, so the empty argument must appear as a line
  // of its own.
  EXPECT_EQ(run.output, expected);
}

TEST_F(StandInRegTest, ToolThatCannotStartIsAnErrorNotAMissingValue) {
  const RegAutostart missing("quobel-no-such-tool", key_);
  auto enabled = missing.IsEnabled();
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(),
            "query autostart failed: \"quobel-no-such-tool\": not found in PATH");
  EXPECT_EQ(errorText(missing.Disable()),
            "disable autostart failed: \"quobel-no-such-tool\": not found in PATH");

  // A name with a folder is not searched for along PATH; it fails later, when the process is
  // started, and gets a different text.
  const std::string noFile = kStandIn + ".missing.exe";
  const auto r = RegAutostart(noFile, key_).Disable();
  ASSERT_FALSE(r);
  // Searching backwards from position 0 makes this a "starts with" test. The rest is the system's
  // own wording, which varies, so it is left unchecked.
  EXPECT_EQ(r.error().message().rfind("disable autostart failed: start " + noFile + ": ", 0), 0u)
      << r.error().message();
}

// A second call's pipe is such a handle: held by this tool, it would keep that
// call reading until this tool ends.
TEST_F(StandInRegTest, ToolInheritsNoOtherHandleOfTheProcess) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Manual reset and initially unset: once the tool sets it, it stays set until the check below.
  HANDLE event = ::CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  setEnv(L"QUOBEL_STAND_IN_SIGNAL", std::to_string(reinterpret_cast<std::uintptr_t>(event)));
  auto enabled = RegAutostart(kStandIn, key_).IsEnabled();
  setEnv(L"QUOBEL_STAND_IN_SIGNAL", "");
  // Success proves that the tool really ran; without that, an unset event would mean nothing.
  ASSERT_TRUE(enabled) << enabled.error().message();
  // A zero timeout only polls. WAIT_TIMEOUT means the event was not set, so the handle did not
  // reach the tool.
  EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::CloseHandle(event);
}

// "reg" is looked up along PATH, never in the current folder.
TEST_F(StandInRegTest, BareNameIsFoundAlongPathOnly) {
  StandIn{5, "stand-in", ""}.apply();
  const std::wstring standInDir = util::WidenUtf8(kStandIn.substr(0, kStandIn.find_last_of("\\/")));
  std::wstring oldCwd(MAX_PATH, L'\0');
  // On success the call returns the length without the terminator, so the resize leaves exactly
  // the path.
  oldCwd.resize(::GetCurrentDirectoryW(MAX_PATH, oldCwd.data()));
  ASSERT_TRUE(::SetCurrentDirectoryW(standInDir.c_str()));
  auto enabled = RegAutostart("reg", key_).IsEnabled();
  ::SetCurrentDirectoryW(oldCwd.c_str());
  // Checked only after the old folder is back, so a failure here cannot leave later cases in the
  // wrong one.
  ASSERT_TRUE(enabled) << enabled.error().message();  // the system's reg.exe answered
  EXPECT_FALSE(*enabled);

  // 32767 characters is the Windows limit for an environment variable, so a PATH of any length
  // fits.
  std::wstring path(32767, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), 32767));
  ::SetEnvironmentVariableW(L"PATH", (standInDir + L";" + path).c_str());
  enabled = RegAutostart("reg", key_).IsEnabled();
  ::SetEnvironmentVariableW(L"PATH", path.c_str());
  ASSERT_FALSE(enabled);
  // The same folder, now first in PATH, does supply "reg". This gives the check above its meaning:
  // a tool of that name was there and was passed over.
  EXPECT_EQ(enabled.error().message(), "query autostart failed: exit status 5: stand-in");
}

}  // namespace
}  // namespace quobel::autostart

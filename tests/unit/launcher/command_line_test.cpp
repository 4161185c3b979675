// The console front passes the arguments on exactly as the shell gave them,
// and starts the GUI program beside itself.
#include "launcher/command_line.h"

#include <gtest/gtest.h>

#include <string>

namespace quobel::launcher {
namespace {

TEST(LauncherArgumentsTest, EverythingAfterTheProgramNameStaysAsGiven) {
  struct Case {
    const wchar_t* line;
    const wchar_t* arguments;
  };
  const Case cases[] = {
      {L"quobel -gui=false", L" -gui=false"},
      {LR"("C:\Program Files\Quobel\quobel.com" -config "D:\a b\q.conf")",
       LR"( -config "D:\a b\q.conf")"},
      {L"quobel", L""},
      {L"\"quobel\"", L""},
      {L"quobel\t-h", L"\t-h"},
      {L"quobel  -h  x ", L"  -h  x "},
      // A quote inside an unquoted name does not start a quoted part.
      {L"quo\"bel x\" -h", L" x\" -h"},
      // Quoted names end at the closing quote even without a blank after it.
      {L"\"C:\\q.com\"-h", L"-h"},
      {L"\"C:\\unterminated -h", L""},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::wstring(ArgumentsOf(c.line)), c.arguments);
  }
}

TEST(LauncherProgramTest, TheGuiProgramBesideTheFront) {
  struct Case {
    const wchar_t* front;
    const wchar_t* program;
  };
  const Case cases[] = {
      {LR"(C:\Quobel\quobel.com)", LR"(C:\Quobel\quobel.exe)"},
      {LR"(C:\Quobel\QUOBEL.COM)", LR"(C:\Quobel\QUOBEL.exe)"},
      {LR"(C:\my.tools\quobel)", LR"(C:\my.tools\quobel.exe)"},
      {LR"(\\server\share\quobel.com)", LR"(\\server\share\quobel.exe)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SiblingProgram(c.front), c.program);
  }
}

TEST(LauncherProgramTest, CommandLineQuotesTheProgramAndKeepsTheArguments) {
  EXPECT_EQ(CommandLineFor(LR"(C:\Program Files\Quobel\quobel.exe)", LR"( -config "a b.conf")"),
            LR"("C:\Program Files\Quobel\quobel.exe" -config "a b.conf")");
  EXPECT_EQ(CommandLineFor(L"C:\\q.exe", L""), L"\"C:\\q.exe\"");
}

}  // namespace
}  // namespace quobel::launcher

/*
 * Checks the command-line parser through a table of argument vectors, each paired with the outcome
 * it must give. Small builders make the rows: they start from the result of an empty command line
 * and change only what a row's arguments affect. A single loop parses each row and compares the
 * outcome kind, the error text and, for a normal run, the parsed settings. The usage text is
 * compared whole in a test of its own.
 */
#include "cli/command_line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>

namespace quobel::cli {
namespace {

// `rel` under the root of the current drive, in this system's form: "/w" on
// Linux, "C:\w" on Windows.
std::string rooted(std::string_view rel) {
  // make_preferred turns the "/" inside `rel` into the system's own separator, since the results
  // are compared as plain strings.
  return (std::filesystem::current_path().root_path() / std::filesystem::path(rel))
      .make_preferred()
      .string();
}

// The defaults are what an empty argv must give when the working directory is "w" under the root.
// Changing a parser default means changing it here, and the rows that rely on it follow.
struct Case {
  std::vector<std::string> argv;
  ParseOutcome::Kind kind = ParseOutcome::Run;
  std::string cfgPath = rooted("w/quobel.conf");
  std::string logTo = "file";
  std::string logLevel = "error";
  std::string authToken;
  std::string serverAddr;
  bool gui = true;
  std::string error;
  // An input like argv, not an expected value.
  std::string cwd = rooted("w");
};

Case run(std::vector<std::string> argv) {
  Case c;
  c.argv = std::move(argv);
  return c;
}

// Edits its own copy of the row. The plain function pointer accepts only lambdas without captures.
Case with(Case c, void (*edit)(Case&)) {
  edit(c);
  return c;
}

Case failing(std::vector<std::string> argv, std::string error) {
  Case c = run(std::move(argv));
  c.kind = ParseOutcome::Error;
  c.error = std::move(error);
  return c;
}

Case help(std::vector<std::string> argv) {
  Case c = run(std::move(argv));
  c.kind = ParseOutcome::Help;
  return c;
}

TEST(ParseCommandLineTest, ArgumentVectors) {
  // Relative paths join the working directory and are then cleaned: in /w, "./sub/../x//q.conf"
  // becomes /w/x/q.conf, and an empty path becomes /w itself. When an option is repeated, the last
  // one wins.
  const Case cases[] = {
      run({}),
      with(run({"-gui=false"}), [](Case& c) { c.gui = false; }),
      with(run({"--gui=false", "-log=stdout"}),
           [](Case& c) {
             c.gui = false;
             c.logTo = "stdout";
           }),
      with(run({"-log="}), [](Case& c) { c.logTo = ""; }),
      run({"-server-addr="}),
      with(run({"-server-addr", "h:1", "--auth-token", "tok"}),
           [](Case& c) {
             c.serverAddr = "h:1";
             c.authToken = "tok";
           }),
      with(run({"-auth-token=a=b"}), [](Case& c) { c.authToken = "a=b"; }),
      with(run({"-log-level=debug", "-log-level", "info"}), [](Case& c) { c.logLevel = "info"; }),
      // Config path made absolute and cleaned; kept when the working directory is unknown.
      with(run({"--config", rooted("etc/q.conf")}),
           [](Case& c) { c.cfgPath = rooted("etc/q.conf"); }),
      with(run({"-config=./sub/../x//q.conf"}), [](Case& c) { c.cfgPath = rooted("w/x/q.conf"); }),
      with(run({"-config="}), [](Case& c) { c.cfgPath = rooted("w"); }),
      with(run({}),
           [](Case& c) {
             // Without a working directory the default stays as written, even its leading "./".
             c.cwd = "";
             c.cfgPath = "./quobel.conf";
           }),
      // A text option takes the next argument whatever it looks like.
      with(run({"-config", "-gui=false"}), [](Case& c) { c.cfgPath = rooted("w/-gui=false"); }),
      // Switch spellings.
      run({"-gui"}),
      with(run({"-gui=0"}), [](Case& c) { c.gui = false; }),
      with(run({"-gui=f"}), [](Case& c) { c.gui = false; }),
      with(run({"-gui=FALSE"}), [](Case& c) { c.gui = false; }),
      run({"-gui=False", "-gui=T"}),
      run({"-gui=false", "-gui=TRUE"}),
      run({"-gui=false", "-gui=1"}),
      failing({"-gui=tRuE"}, "invalid boolean value \"tRuE\" for -gui: parse error"),
      failing({"-gui="}, "invalid boolean value \"\" for -gui: parse error"),
      // Parsing stops at the first non-option; a switch takes no separate value.
      run({"-gui", "false"}),
      run({"serve", "-gui=false"}),
      run({"-", "-gui=false"}),
      run({"--", "-gui=false"}),
      run({"", "-gui=false"}),
      // Errors and help.
      failing({"-nope"}, "flag provided but not defined: -nope"),
      failing({"-gui=false", "--no-such=1"}, "flag provided but not defined: -no-such"),
      failing({"---gui"}, "bad flag syntax: ---gui"),
      failing({"-=x"}, "bad flag syntax: -=x"),
      failing({"-config"}, "flag needs an argument: -config"),
      help({"-h"}),
      help({"-help"}),
      help({"--help=1"}),
      help({"-gui=false", "--h"}),
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv) + " in " + c.cwd);
    ParseOutcome out = ParseCommandLine(c.argv, c.cwd);
    // A wrong kind ends the whole test, not just this row, because the fields below would have no
    // meaning.
    ASSERT_EQ(out.kind, c.kind) << out.error;
    EXPECT_EQ(out.error, c.error);
    EXPECT_FALSE(out.usage.empty());
    // Help and error rows stop here; their settings are not part of what is checked.
    if (c.kind != ParseOutcome::Run) continue;
    EXPECT_EQ(out.args.CfgPath, c.cfgPath);
    EXPECT_EQ(out.args.LogTo, c.logTo);
    EXPECT_EQ(out.args.LogLevel, c.logLevel);
    EXPECT_EQ(out.args.AuthToken, c.authToken);
    EXPECT_EQ(out.args.ServerAddr, c.serverAddr);
    EXPECT_EQ(out.gui, c.gui);
  }
}

TEST(ParseCommandLineTest, UsageListsEveryOption) {
  // "-x" is unknown, so this also shows that a failed parse carries the full usage. Options come
  // in alphabetical order, and those with an empty default show no "(default ...)".
  EXPECT_EQ(ParseCommandLine({"-x"}, "/w", "quobel").usage,
            "Usage of quobel:\n"
            "  -auth-token string\n"
            "    \ttoken\n"
            "  -config string\n"
            "    \t客户端配置 (default \"./quobel.conf\")\n"
            "  -gui\n"
            "    \t使用图形界面（默认启用，-gui=false 可切换到命令行模式） (default true)\n"
            "  -log string\n"
            "    \t日志输出，可选 stdout 或 file (default \"file\")\n"
            "  -log-level string\n"
            "    \t错误等级 (default \"error\")\n"
            "  -server-addr string\n"
            "    \t服务端地址\n");
}

}  // namespace
}  // namespace quobel::cli

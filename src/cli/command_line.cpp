/*
 * Declares the client's options, parses the arguments through FlagSet and returns one outcome for
 * the caller to act on. Registration stores the defaults straight into the outcome, and parsing
 * overwrites those the user gave.
 */
#include "cli/command_line.h"

#include <filesystem>

#include "cli/flag_set.h"

namespace quobel::cli {
namespace {

namespace fs = std::filesystem;

// Joined to cwd when relative, then cleaned lexically with no trailing separator.
std::string makeAbsolute(const std::string& path, const std::string& cwd) {
  fs::path p(path);
  if (!p.is_absolute()) {
    // With no base folder the path is returned untouched, not even normalized.
    if (cwd.empty()) return path;
    p = fs::path(cwd) / p;
  }
  p = p.lexically_normal();
  // "/etc/app/" has no file name and becomes "/etc/app"; the root itself is kept, since it has no
  // trailing part to drop.
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  return p.string();
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& argsAfterProgramName,
                              const std::string& cwd, const std::string& programName) {
  ParseOutcome out;
  entity::CmdArgs& a = out.args;
  FlagSet flags;
  flags.String("config", &a.CfgPath, "./quobel.conf", "客户端配置");
  flags.String("log", &a.LogTo, "file", "日志输出，可选 stdout 或 file");
  flags.String("log-level", &a.LogLevel, "error", "错误等级");
  flags.String("auth-token", &a.AuthToken, "", "token");
  flags.String("server-addr", &a.ServerAddr, "", "服务端地址");
  flags.Bool("gui", &out.gui, true, "使用图形界面（默认启用，-gui=false 可切换到命令行模式）");

  FlagSet::ParseResult r = flags.Parse(argsAfterProgramName);
  // Built before the switch so that help and error outcomes carry it too.
  out.usage = "Usage of " + programName + ":\n" + flags.Usage();
  switch (r.result) {
    case FlagSet::Result::Help:
      out.kind = ParseOutcome::Help;
      return out;
    case FlagSet::Result::Error:
      out.kind = ParseOutcome::Error;
      out.error = r.error;
      return out;
    case FlagSet::Result::Ok:
      break;
  }
  // Runs for the default as well: with cwd "/home/u", "./quobel.conf" becomes
  // "/home/u/quobel.conf".
  a.CfgPath = makeAbsolute(a.CfgPath, cwd);
  return out;
}

}  // namespace quobel::cli

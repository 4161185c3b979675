#pragma once

#include <string>
#include <vector>

#include "entity/cmd_args.h"

namespace quobel::cli {

struct ParseOutcome {
  // Run: start with args and gui. Help: print usage, exit 0. Error: print
  // error and usage, exit 2.
  enum Kind { Run, Help, Error } kind = Run;
  entity::CmdArgs args;
  bool gui = true;
  std::string usage;  // "Usage of <program>:" and every option
  std::string error;
};

// Parses the arguments after the program name into the client's options. The
// config path is made absolute against cwd and left as given when cwd is empty
// (the working directory could not be found).
ParseOutcome ParseCommandLine(const std::vector<std::string>& argsAfterProgramName,
                              const std::string& cwd, const std::string& programName = "quobel");

}  // namespace quobel::cli

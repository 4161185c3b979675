#pragma once

#include <string>

namespace quobel::entity {

// The command-line record.
struct CmdArgs {
  std::string CfgPath;  // absolute path of the configuration file
  std::string LogTo;
  std::string AuthToken;
  std::string LogLevel;
  std::string ServerAddr;
};

}  // namespace quobel::entity

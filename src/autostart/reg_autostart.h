#pragma once

// The log-on start through the system's `reg` tool (Windows builds only): one
// string value under a registry key, read, written and removed by running the
// tool once per call. Holds no state beyond its two settings and takes no
// lock; any thread may call it, and each call waits for the tool.

#include <string>
#include <vector>

#include "autostart/reg_command.h"
#include "util/error.h"

namespace quobel::autostart {

class RegAutostart {
 public:
  // `program` and `key` are for tests that must not touch the real Run key or
  // need a stand-in tool.
  explicit RegAutostart(std::string program = "reg", std::string key = std::string(kRunKey));

  util::Result<bool> IsEnabled() const;
  util::Status Enable(const std::string& exePath, const std::string& cfgPath) const;
  util::Status Disable() const;

  RegCommandResult runRegCommand(const std::vector<std::string>& args) const;

 private:
  std::string program_;
  std::string key_;
};

}  // namespace quobel::autostart

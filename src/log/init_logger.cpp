/*
 * Applies the configuration to the logger, the output first and then the threshold.
 */
#include <cstdio>
#include <string>

#include "config/config.h"
#include "log/log.h"

namespace quobel::log {

util::Status initLogger() {
  const auto cfg = config::GetConfig();
  // For "file#./log" the last path part is cut off and "logs" put in, giving files such as
  // ./logs/2024-05-01.log.
  SetLogpath(cfg->LogTo == "stdout" ? "std" : "file#./log");

  const std::string& level = cfg->LogLevel;
  if (level.empty()) {
    SetLogLevel(Level::Warn);
    return {};
  }
  // Goes straight to stdout, so it shows whatever the threshold and log output are.
  const std::string line = "level " + level + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (level == "debug") {
    SetLogLevel(Level::Debug);
  } else if (level == "info") {
    SetLogLevel(Level::Info);
  } else if (level == "warn") {
    SetLogLevel(Level::Warn);
  } else if (level == "error") {
    SetLogLevel(Level::Error);
  } else if (level == "fatal") {
    SetLogLevel(Level::Fatal);
  }
  // Anything else ("trace" among them) keeps the threshold as it is.
  return {};
}

}  // namespace quobel::log

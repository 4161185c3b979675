#pragma once

// The parts of the log-on start that do not depend on the system: the
// registry value it keeps, the value's command line, and how a run of the
// `reg` tool becomes an error. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace quobel::autostart {

inline constexpr std::string_view kRunKey =
    "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kValueName = "QuobelClient";
inline constexpr std::string_view kValueType = "REG_SZ";

// Why one run of the tool failed: it could not be started (no exit code), or
// it ended with a non-zero exit code. `error` is the text a caller shows.
struct RunError {
  util::Error error;
  std::optional<unsigned long> exitCode;
};

// The non-zero exit of a finished process: "exit status 2".
RunError ExitError(unsigned long exitCode);

// One run of the tool: everything it wrote to standard output and standard
// error together, and its error (none when it ended with status 0).
struct RegCommandResult {
  std::string output;
  std::optional<RunError> error;
};

// `value` without any double quote, inside one pair of double quotes.
std::string quoteArg(std::string_view value);

// The command line that starts the desktop mode with `cfgPath` at log-on.
std::string autostartValueData(std::string_view exePath, std::string_view cfgPath);

// The tool's answer when the value or the key does not exist: the process
// ended with exit code 1. A failure to start it is never "missing".
bool isMissingValueErr(const RunError& error);

// "message: error" and, when the output is valid UTF-8 with something left
// after trimming white space, ": output".
util::Error formatRegCommandError(std::string_view message, const RunError& error,
                                  std::string_view output);

}  // namespace quobel::autostart

/*
 * Builds the text that goes into the registry value and turns a finished tool run into a
 * classified, readable error. ExitError keeps the exit code beside its message, so
 * isMissingValueErr decides on the number and not on the tool's wording.
 */
#include "autostart/reg_command.h"

#include <string>

#include "util/utf8.h"

namespace quobel::autostart {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  // For " ab\r\n" the first kept index is 1 and the last is 2, giving length 2 - 1 + 1 = 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

RunError ExitError(unsigned long exitCode) {
  return {util::Error("exit status " + std::to_string(exitCode)), exitCode};
}

std::string quoteArg(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c != '"') out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string autostartValueData(std::string_view exePath, std::string_view cfgPath) {
  return quoteArg(exePath) + " -gui -config " + quoteArg(cfgPath);
}

// An empty optional never equals 1, so a run without an exit code gives false.
bool isMissingValueErr(const RunError& error) { return error.exitCode == 1UL; }

util::Error formatRegCommandError(std::string_view message, const RunError& error,
                                  std::string_view output) {
  std::string text(message);
  text += ": " + error.error.message();
  const std::string_view trimmed = trimSpace(output);
  // The check covers the whole output; undecodable bytes are left out of the message, which then
  // ends after the error.
  if (!trimmed.empty() && util::IsUtf8(output)) {
    text += ": ";
    text += trimmed;
  }
  return util::Error(std::move(text));
}

}  // namespace quobel::autostart

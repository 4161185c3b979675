#include "autostart/reg_command.h"

#include <cstddef>
#include <string>

namespace quobel::autostart {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return false;
    }
    i += len;
  }
  return true;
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

bool isMissingValueErr(const RunError& error) { return error.exitCode == 1UL; }

util::Error formatRegCommandError(std::string_view message, const RunError& error,
                                  std::string_view output) {
  std::string text(message);
  text += ": " + error.error.message();
  const std::string_view trimmed = trimSpace(output);
  if (!trimmed.empty() && isValidUtf8(output)) {
    text += ": ";
    text += trimmed;
  }
  return util::Error(std::move(text));
}

}  // namespace quobel::autostart

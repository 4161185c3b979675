/*
 * Splits and rebuilds command lines by string slicing alone: ArgumentsOf drops the program token,
 * SiblingProgram derives the new program's path and CommandLineFor joins both again.
 */
#include "launcher/command_line.h"

namespace quobel::launcher {

std::wstring_view ArgumentsOf(std::wstring_view commandLine) {
  std::size_t end = 0;
  if (!commandLine.empty() && commandLine.front() == L'"') {
    end = commandLine.find(L'"', 1);
    end = end == std::wstring_view::npos ? commandLine.size() : end + 1;
  } else {
    end = commandLine.find_first_of(L" \t");
    if (end == std::wstring_view::npos) end = commandLine.size();
  }
  return commandLine.substr(end);
}

std::wstring SiblingProgram(std::wstring_view frontPath) {
  const auto name = frontPath.find_last_of(L"\\/") + 1;  // npos + 1 == 0
  const auto dot = frontPath.rfind(L'.');
  // A dot in a folder name is no extension: in "C:\a.b\front" dot is 4 and name 7, so ".exe" goes
  // after the whole path.
  const auto stem =
      dot != std::wstring_view::npos && dot >= name ? frontPath.substr(0, dot) : frontPath;
  return std::wstring(stem) + L".exe";
}

std::wstring CommandLineFor(std::wstring_view program, std::wstring_view arguments) {
  std::wstring line;
  line.reserve(program.size() + arguments.size() + 2);
  line += L'"';
  line += program;
  line += L'"';
  line += arguments;
  return line;
}

}  // namespace quobel::launcher

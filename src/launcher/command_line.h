#pragma once

// The console front's command-line work, apart from the system so that it is
// tested everywhere: which program it starts and with which command line.
// Pure functions, any thread.

#include <string>
#include <string_view>

namespace quobel::launcher {

// What follows the program name in a Windows command line, exactly as given
// (leading blanks included). The name is the first token by the system's
// rule: up to the closing double quote when it starts with one, otherwise up
// to the first space or tab.
std::wstring_view ArgumentsOf(std::wstring_view commandLine);

// The GUI program beside the console front: the same path with ".exe" in
// place of the front's extension.
std::wstring SiblingProgram(std::wstring_view frontPath);

// The command line that starts `program` with `arguments` as returned by
// ArgumentsOf. A Windows path holds no double quote, so quoting it is enough.
std::wstring CommandLineFor(std::wstring_view program, std::wstring_view arguments);

}  // namespace quobel::launcher

// The client's entry point: options, then the desktop GUI or the terminal
// mode.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "console.h"
#include "control/controller.h"
#include "control/run.h"
#if QUOBEL_WITH_GUI
#include "desktop_mode.h"
#endif

namespace {

std::string WorkingDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto parsed =
      quobel::cli::ParseCommandLine(args, WorkingDirectory(), argc > 0 ? argv[0] : "quobel");
  if (parsed.kind != quobel::cli::ParseOutcome::Run || !parsed.gui) {
    using quobel::ConsoleUse;
    quobel::UseConsole(parsed.kind == quobel::cli::ParseOutcome::Run ? ConsoleUse::ParentOrOwnWindow
                                                                     : ConsoleUse::ParentOnly);
  }
  switch (parsed.kind) {
    case quobel::cli::ParseOutcome::Help:
      std::cerr << parsed.usage;
      return 0;
    case quobel::cli::ParseOutcome::Error:
      std::cerr << parsed.error << "\n" << parsed.usage;
      return 2;
    case quobel::cli::ParseOutcome::Run:
      break;
  }
  int status = 0;
  if (parsed.gui) {
#if QUOBEL_WITH_GUI
    std::vector<std::string> processArgs(argv, argv + argc);
    status = quobel::RunDesktopMode(parsed.args, std::move(processArgs));
#else
    // The desktop GUI is an optional part of the build.
    std::cerr << "quobel: this build has no desktop GUI; start the terminal mode with -gui=false\n";
    return 2;
#endif
  } else {
    status = quobel::control::RunTerminal(parsed.args);
  }
  // Server connection tasks may still be running; end the process here
  // instead of unwinding static objects under them.
  std::cout.flush();
  std::fflush(nullptr);
  quobel::ReleaseConsole();
  std::_Exit(status);
}

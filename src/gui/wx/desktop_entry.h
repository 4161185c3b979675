#pragma once

// The one entry point of the desktop module: on Linux the wx layer is a
// shared module that the executable loads only when the desktop mode starts,
// so that the terminal mode never maps the GUI toolkit's libraries. The
// module takes everything else (logger, configuration, controller, tunnel)
// from the executable, which exports it; there is one copy of each.

#include <string>
#include <vector>

#include "entity/cmd_args.h"

// Runs the desktop mode as `RunDesktopApp` does and returns its exit status.
// Called once, on the main thread; both arguments are only read during the
// call.
extern "C" int QuobelRunDesktop(const quobel::entity::CmdArgs* cmdArgs,
                                const std::vector<std::string>* processArgs);

namespace quobel::gui::wx {

using RunDesktopFn = decltype(&QuobelRunDesktop);
inline constexpr const char* kDesktopEntryName = "QuobelRunDesktop";

}  // namespace quobel::gui::wx

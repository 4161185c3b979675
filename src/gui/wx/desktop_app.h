#pragma once

#include <string>
#include <vector>

#include "entity/cmd_args.h"

namespace quobel::gui::wx {

// The line printed when the desktop mode finds no display.
inline constexpr const char* kNoDisplayText =
    "quobel: the desktop mode cannot open a display (DISPLAY or WAYLAND_DISPLAY); "
    "start the terminal mode with -gui=false";

// The desktop mode: toolkit, configuration, controller, toolbox, shared
// state, main window and tray, the command loop on a thread of its own and
// the toolkit's event loop on the calling thread until a quit command has
// been carried out. Runs on the main thread. `processArgs` is the process's
// whole argument list, for the restart after an update. Returns the exit
// status: 0, or 2 when no display can be opened.
int RunDesktopApp(const entity::CmdArgs& cmdArgs, std::vector<std::string> processArgs);

}  // namespace quobel::gui::wx

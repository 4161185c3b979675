#pragma once

// How the executable reaches the desktop mode: linked in, or loaded from the
// desktop module beside the executable when the mode starts (Linux), so that
// the terminal mode never maps the GUI toolkit.

#include <string>
#include <vector>

#include "entity/cmd_args.h"

namespace quobel {

// Runs the desktop mode on the calling (main) thread and returns the exit
// status: the desktop mode's own, or 2 when the GUI cannot be loaded.
int RunDesktopMode(const entity::CmdArgs& cmdArgs, std::vector<std::string> processArgs);

}  // namespace quobel

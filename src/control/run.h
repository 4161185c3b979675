#pragma once

#include "control/controller.h"
#include "entity/cmd_args.h"

namespace quobel::control {

// Terminal mode: configuration, logging, shared state, the server connection,
// then the command loop until a quit command has been carried out. Returns the
// process exit status: 0, or 1 when the configuration cannot be loaded.
int Run(Controller& controller, const entity::CmdArgs& cmdArgs);

// Run with a controller that owns a fresh server connection.
int RunTerminal(const entity::CmdArgs& cmdArgs);

}  // namespace quobel::control

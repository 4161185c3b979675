/*
 * Forwards the desktop mode to the GUI linked into the executable itself.
 */
#include "desktop_mode.h"
#include "gui/wx/desktop_app.h"

namespace quobel {

int RunDesktopMode(const entity::CmdArgs& cmdArgs, std::vector<std::string> processArgs) {
  return gui::wx::RunDesktopApp(cmdArgs, std::move(processArgs));
}

}  // namespace quobel

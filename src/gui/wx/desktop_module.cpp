/*
 * Exports the module's C-linkage entry point, which forwards to RunDesktopApp; both pointers must
 * be non-null.
 */
#include "gui/wx/desktop_app.h"
#include "gui/wx/desktop_entry.h"

extern "C" __attribute__((visibility("default"))) int QuobelRunDesktop(
    const quobel::entity::CmdArgs* cmdArgs, const std::vector<std::string>* processArgs) {
  return quobel::gui::wx::RunDesktopApp(*cmdArgs, *processArgs);
}

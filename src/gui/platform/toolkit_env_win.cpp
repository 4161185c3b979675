#include "gui/platform/toolkit_env.h"

namespace quobel::gui {

// The Windows toolkit reads nothing from the environment at start.
void PrepareToolkitEnvironment() {}

bool DisplayNamed() { return true; }

}  // namespace quobel::gui

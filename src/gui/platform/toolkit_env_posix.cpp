#include <stdlib.h>

#include "gui/platform/toolkit_env.h"

namespace quobel::gui {

void PrepareToolkitEnvironment() { ::setenv("GDK_GL", "disable", /*overwrite=*/0); }

}  // namespace quobel::gui

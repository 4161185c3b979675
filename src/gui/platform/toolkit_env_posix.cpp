/*
 * Sets and reads the environment variables that steer the toolkit's start.
 */
#include <stdlib.h>

#include <initializer_list>

#include "gui/platform/toolkit_env.h"

namespace quobel::gui {

void PrepareToolkitEnvironment() { ::setenv("GDK_GL", "disable", /*overwrite=*/0); }

bool DisplayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = ::getenv(name);
    // A variable that is set but empty counts as no display.
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

}  // namespace quobel::gui

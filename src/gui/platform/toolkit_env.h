#pragma once

namespace quobel::gui {

// Settings the toolkit reads from the environment when it starts; call before
// it starts, on the main thread. The window draws nothing with OpenGL, yet GTK
// would load the system's GL driver at start (with Mesa, about 50 MiB of
// libraries in the process): unless the user set GDK_GL, it is disabled.
void PrepareToolkitEnvironment();

// Whether the environment names a display the toolkit can open (DISPLAY or
// WAYLAND_DISPLAY on POSIX; Windows always has its desktop). Any thread.
bool DisplayNamed();

}  // namespace quobel::gui

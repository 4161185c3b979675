#include "console.h"

namespace quobel {

// A POSIX program always has the streams its parent gave it.
void UseConsole(ConsoleUse) {}

void ReleaseConsole() {}

}  // namespace quobel

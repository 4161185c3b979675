#include "tunnel/idle_memory.h"

namespace quobel::tunnel {

// The platform's allocator returns free memory by itself.
void ReleaseFreeMemory() {}

}  // namespace quobel::tunnel

#include <cstdlib>  // defines __GLIBC__ on glibc

#include "tunnel/idle_memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quobel::tunnel {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace quobel::tunnel

/*
 * Counts hardware threads, turning the 0 of an unknown count into 1.
 */
#include <algorithm>
#include <thread>

#include "tunnel/usable_cores.h"

namespace quobel::tunnel {

unsigned UsableCores() { return std::max(std::thread::hardware_concurrency(), 1u); }

}  // namespace quobel::tunnel

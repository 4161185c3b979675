#include "util/stack_trace.h"

namespace quobel::util {

// Platforms without a trace facility wired up yet report none.
std::string CurrentStackTrace(std::size_t) { return {}; }

}  // namespace quobel::util

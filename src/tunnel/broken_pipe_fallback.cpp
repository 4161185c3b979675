#include "tunnel/broken_pipe.h"

namespace quobel::tunnel {

// No SIGPIPE on this platform: a write to a reset connection just fails.
void IgnoreBrokenPipeSignal() {}

}  // namespace quobel::tunnel

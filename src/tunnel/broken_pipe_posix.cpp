/*
 * Replaces the process-wide SIGPIPE disposition; calling it again installs the same setting.
 */
#include <csignal>

#include "tunnel/broken_pipe.h"

namespace quobel::tunnel {

void IgnoreBrokenPipeSignal() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace quobel::tunnel

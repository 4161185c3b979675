#pragma once

#include <chrono>

namespace quobel::tunnel {

using std::chrono::milliseconds;

// The protocol's intervals. The defaults are the designed values; tests pass
// short ones.
struct Timing {
  // Pause between control-connection dial attempts.
  milliseconds reconnectInterval{10'000};
  // Pause after a server connection has ended, before its read loop returns.
  milliseconds connErrorPause{3'000};
  // KEEPALIVE period of every server connection.
  milliseconds heartbeatInterval{20'000};
  // A server connection without a read or write for this long is closed.
  milliseconds inactivityLimit{40'000};
  // Connect time-out of the reachability probe.
  milliseconds probeTimeout{3'000};
  // Poll period of Disconnect while it waits for the run to end.
  milliseconds disconnectPoll{50};
  // Send buffer of every local-service TCP socket in bytes; 0 keeps the
  // system's. Tests set a small one so that writes to a slow service fill it.
  int localSendBuffer = 0;
};

}  // namespace quobel::tunnel

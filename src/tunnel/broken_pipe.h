#pragma once

namespace quobel::tunnel {

// OpenSSL writes to the sockets of TLS connections itself, with write(2):
// on a connection that the peer has reset, that raises SIGPIPE, whose default
// ends the process. Once this has run the signal is ignored and such a write
// fails with EPIPE like any other. Safe to call more than once, from any
// thread; Runtime calls it.
void IgnoreBrokenPipeSignal();

}  // namespace quobel::tunnel

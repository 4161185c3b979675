#pragma once

// Blocking reads and writes with a time-out on a console connection's socket,
// which may be in non-blocking mode. Any thread; one reader and one writer at
// a time per socket.

#include <httplib.h>

#include <chrono>
#include <cstddef>

namespace quobel::toolbox {

enum class SocketWait { Read, Write };

// True when the socket became readable (or writable) within `timeout`; an
// error or a hang-up counts as ready, for the next call to report.
bool WaitSocket(socket_t sock, SocketWait what, std::chrono::milliseconds timeout);

// Bytes received (> 0), 0 at the end of the stream, -1 when nothing is there
// yet, -2 on an error.
long RecvSome(socket_t sock, char* data, std::size_t size);
// Bytes sent (> 0), -1 when the send buffer is full, -2 on an error.
long SendSome(socket_t sock, const char* data, std::size_t size);

// Ends both directions at once, waking any thread blocked on the socket; the
// descriptor stays open for its owner to close.
void ShutdownSocket(socket_t sock);

}  // namespace quobel::toolbox

/*
 * Wraps poll, recv, send and shutdown, turning their outcomes into the ready flag and the -1 and
 * -2 codes that callers act on.
 */
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "toolbox/socket_io.h"

namespace quobel::toolbox {

bool WaitSocket(socket_t sock, SocketWait what, std::chrono::milliseconds timeout) {
  pollfd p{};
  p.fd = sock;
  p.events = what == SocketWait::Read ? POLLIN : POLLOUT;
  // poll takes a negative time-out as endless, so -5 ms becomes 0, a check without waiting.
  const int ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n != 0;
}

namespace {

long result(ssize_t n) {
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? -1 : -2;
}

}  // namespace

long RecvSome(socket_t sock, char* data, std::size_t size) {
  return result(::recv(sock, data, size, 0));
}

long SendSome(socket_t sock, const char* data, std::size_t size) {
  // Without MSG_NOSIGNAL, sending to a closed peer raises SIGPIPE, which by default ends the
  // process.
  return result(::send(sock, data, size, MSG_NOSIGNAL));
}

void ShutdownSocket(socket_t sock) { ::shutdown(sock, SHUT_RDWR); }

}  // namespace quobel::toolbox

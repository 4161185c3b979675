#include <algorithm>

#include "toolbox/socket_io.h"

namespace quobel::toolbox {

bool WaitSocket(socket_t sock, SocketWait what, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{};
  p.fd = sock;
  p.events = what == SocketWait::Read ? POLLRDNORM : POLLWRNORM;
  const INT ms = static_cast<INT>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
  return WSAPoll(&p, 1, ms) != 0;
}

namespace {

long result(int n) {
  if (n >= 0) return n;
  return WSAGetLastError() == WSAEWOULDBLOCK ? -1 : -2;
}

}  // namespace

long RecvSome(socket_t sock, char* data, std::size_t size) {
  return result(::recv(sock, data, static_cast<int>(size), 0));
}

long SendSome(socket_t sock, const char* data, std::size_t size) {
  return result(::send(sock, data, static_cast<int>(size), 0));
}

void ShutdownSocket(socket_t sock) {
  ::shutdown(sock, SD_BOTH);
  // A shutdown does not complete a receive already pending on Windows, as it
  // does on POSIX: cancel it, or a waiting connection stays until its time-out.
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock), nullptr);
}

}  // namespace quobel::toolbox

#include <sys/socket.h>

#include "toolbox/listen_socket.h"

namespace quobel::toolbox {

void SetListenSocketOptions(socket_t sock) {
  // SO_REUSEADDR alone: unlike SO_REUSEPORT it refuses a port in LISTEN state.
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

void WidenListenBacklog(socket_t sock) { ::listen(sock, SOMAXCONN); }

}  // namespace quobel::toolbox

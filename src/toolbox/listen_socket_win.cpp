#include "toolbox/listen_socket.h"

namespace quobel::toolbox {

void SetListenSocketOptions(socket_t sock) {
  // Without exclusive use a second program could bind the same port over us.
  BOOL yes = TRUE;
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
             sizeof(yes));
}

void WidenListenBacklog(socket_t sock) { ::listen(sock, SOMAXCONN); }

}  // namespace quobel::toolbox

#pragma once

#include <httplib.h>

namespace quobel::toolbox {

// Options for a listening socket before it binds: quick rebinding of a port
// whose old connections linger, but never a port that another listener holds
// (so a taken port is seen as taken, and the next one is tried).
void SetListenSocketOptions(socket_t sock);

}  // namespace quobel::toolbox

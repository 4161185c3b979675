#pragma once

#include <httplib.h>

namespace quobel::toolbox {

// Options for a listening socket before it binds: quick rebinding of a port
// whose old connections linger, but never a port that another listener holds
// (so a taken port is seen as taken, and the next one is tried).
void SetListenSocketOptions(socket_t sock);

// After the bind: the longest queue of connections not yet accepted that the
// system allows, instead of httplib's 5, so that a burst of connections does
// not leave the next client waiting for a second to retry.
void WidenListenBacklog(socket_t sock);

}  // namespace quobel::toolbox

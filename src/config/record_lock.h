#pragma once

#include <mutex>

#include "config/config.h"

namespace quobel::config {

// Guards the fields of the shared record once other threads may read it: a
// writer after start-up (the desktop configuration panel) holds it while it
// changes fields, and a reader that must see one consistent record holds it
// while it copies them.
std::mutex& RecordMutex();

// A copy of the shared record (GetConfig()) taken under RecordMutex: for
// readers that may run while the configuration panel saves. Any thread.
ClientConfig CopyConfig();

}  // namespace quobel::config

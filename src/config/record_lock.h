#pragma once

#include <mutex>

namespace quobel::config {

// Guards the fields of the shared record once other threads may read it: a
// writer after start-up (the desktop configuration panel) holds it while it
// changes fields, and a reader that must see one consistent record holds it
// while it copies them.
std::mutex& RecordMutex();

}  // namespace quobel::config

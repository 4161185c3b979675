#pragma once

// Gives the allocator's free pages back to the system a moment after the
// last visitor has gone: a burst of visitors would otherwise leave its peak
// resident for as long as the client runs.
//
// Threading: the guard may be made and dropped on any thread; the release
// runs on a thread of its own, made on first use.

namespace quobel::tunnel {

// Counts one visitor's local connection while it lives, and a connection
// whose end is still under way.
class VisitorInUse {
 public:
  VisitorInUse();
  ~VisitorInUse();
  VisitorInUse(const VisitorInUse&) = delete;
  VisitorInUse& operator=(const VisitorInUse&) = delete;
};

// How many of those are alive now; the release waits for none.
int InUseCount();

// Returns free heap pages to the system where the platform's allocator can.
void ReleaseFreeMemory();

// Frees the receive buffers that the read loops' threads keep for reuse
// (conn_handler.cpp); safe from any thread.
void DropCachedReadBuffers();

}  // namespace quobel::tunnel

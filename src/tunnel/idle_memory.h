#pragma once

// Gives the allocator's free pages back to the system a moment after a burst
// of visitors has gone, that is when the last one has, or when most of them
// have while a few long-lived ones stay (a game's UDP visitor, a kept-open
// connection): the burst's peak would otherwise stay resident for as long as
// the client runs.
//
// Threading: the guard may be made and dropped on any thread; the release
// runs on a thread of its own, made on first use.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "tunnel/asio_types.h"

namespace quobel::tunnel {

// When a release is due, from the visitors' comings and goings. Not
// thread-safe: its owner guards it.
class BurstWatch {
 public:
  // A count this far below its peak since the last release is a burst gone.
  static constexpr int kBurstGone = 64;

  void Started();
  void Ended();
  // A visitor ended since the last release, and the count is now zero or a
  // burst below its peak since then (a release while a burst is still open
  // counts its end from there).
  bool ReleaseDue() const;
  // Visitors seen so far; a change means one came.
  std::uint64_t generation() const { return generation_; }
  void Released();
  int inUse() const { return inUse_; }

 private:
  int inUse_ = 0;
  int peak_ = 0;  // the highest count since the last release
  std::uint64_t generation_ = 0;
  bool endedSinceRelease_ = false;
};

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

// Gives free memory back once, a moment after the client has started: what
// start-up leaves free (configuration, certificates, the control connection's
// handshake and registration) would otherwise stay resident while it idles.
//
// Threading: Arm may be called from any thread; the release runs on the
// executor's thread, and not at all when its context is destroyed first. The
// object may be dropped before the release has run.
class SettledRelease {
 public:
  // The control connection's registration is a round trip after its dial.
  static constexpr std::chrono::milliseconds kSettle{500};

  explicit SettledRelease(std::chrono::milliseconds after = kSettle,
                          std::function<void()> release = nullptr);
  // The first call schedules the release `after` from now; later ones do
  // nothing.
  void Arm(const Executor& ex);

 private:
  const std::chrono::milliseconds after_;
  const std::function<void()> release_;
  std::atomic<bool> armed_{false};
};

// The process's release after start-up, armed when the first control
// connection is up.
SettledRelease& StartupRelease();

// Frees the receive buffers that the read loops' threads keep for reuse
// (conn_handler.cpp); safe from any thread.
void DropCachedReadBuffers();

}  // namespace quobel::tunnel

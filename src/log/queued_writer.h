#pragma once

// A writer that hands each line to a thread of its own, which writes it to
// the writer it wraps: one write of the wrapped writer per Write here, in the
// order the lines were handed over, each with the time it was handed over
// (WriteAt: a line logged before midnight still counts for its own day). The caller only copies the
// line into a queue: a costly Write (the rotating file lists its folder on every line) then never
// runs on a data-path thread, and neither does its wait for the file.
//
// Wake-ups: a writer that has written lines in the last `linger` looks at the
// queue every `poll` on its own, so that callers hand lines over without a
// system call; only the first line after a quiet spell wakes it. An idle
// writer sleeps until then (no timer while nothing is logged).
//
// Back-pressure: when more than `maxQueuedBytes` wait, callers wait for room;
// no line is dropped. A line that the wrapped writer fails to take is
// reported on standard error, as the logger reports its own failed writes.
//
// Threading: Write and Flush may be called from any thread. The destructor
// writes what is queued and ends the thread; it must not run on that thread
// (the wrapped writer never owns this one).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/writer.h"

namespace quobel::log {

class QueuedWriter final : public Writer {
 public:
  struct Timing {
    std::chrono::milliseconds poll{5};
    std::chrono::milliseconds linger{500};
    std::size_t maxQueuedBytes = 4 << 20;
  };

  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // An empty clock means the system clock.
  explicit QueuedWriter(std::shared_ptr<Writer> out, Clock clock = {});
  QueuedWriter(std::shared_ptr<Writer> out, Clock clock, Timing timing);
  ~QueuedWriter() override;
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // Queues a copy of `b`; reports all of it as written.
  util::Result<std::size_t> Write(std::string_view b) override;
  // Returns once every line queued before the call has been written.
  void Flush() override;
  // Writes `b` on the calling thread when no line is queued or being written
  // (otherwise queues it as Write), sparing the writer thread a wake-up and
  // the copy. For a caller that may wait for the file (a thread of its own,
  // not a data path).
  bool WritesHere() const override { return true; }
  util::Result<std::size_t> WriteHere(std::string_view b,
                                      std::chrono::system_clock::time_point when) override;
  const std::shared_ptr<Writer>& Wrapped() const { return out_; }

 private:
  // Lines back to back, each ending at its offset in `ends`, handed over at
  // the time of the same index.
  struct Lines {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::vector<std::chrono::system_clock::time_point> times;
  };

  void run();
  // Queues a line under `lk` (then released), waiting for room.
  util::Result<std::size_t> queueLine(std::unique_lock<std::mutex>& lk, std::string_view b,
                                      std::chrono::system_clock::time_point when);
  // Waits for lines (polling until `linger` after `lastWrite`, then asleep);
  // false when the queue is empty and the writer is to end.
  bool awaitLines(std::unique_lock<std::mutex>& lk,
                  std::chrono::steady_clock::time_point lastWrite);
  void writeOut(const Lines& lines);

  const std::shared_ptr<Writer> out_;
  const Clock clock_;
  const Timing timing_;

  std::mutex mu_;
  std::condition_variable work_;      // lines queued, a flush asked for, or the end
  std::condition_variable progress_;  // lines written: room in the queue, flushes done
  Lines queue_;                       // guarded by mu_
  std::uint64_t added_ = 0;           // guarded by mu_; lines ever queued
  std::uint64_t written_ = 0;         // guarded by mu_; lines ever written (or failed)
  bool sleeping_ = false;             // guarded by mu_; waits for a caller's wake-up
  // guarded by mu_; the wrapped writer is busy, with the writer thread's
  // batch or a caller's WriteHere: the other one waits.
  bool writing_ = false;
  bool stop_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace quobel::log

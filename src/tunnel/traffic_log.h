#pragma once

// The traffic lines of the data path, written by a thread of their own: a
// visitor's read loop would otherwise wait at every message for the log's
// lock and its write, behind the other loops doing the same. The loops only
// hand over the parts of a line. Lines are written in the order they were
// handed over; a full queue makes the caller wait, so no line is dropped.
// The writer lets the lines of a short, bounded spell gather and writes them
// together: one wake-up and one write per batch rather than per line, and
// while lines keep coming the callers never wake it.
//
// Threading: Add and Flush may be called from any thread. The writer is made
// on first use and lives until the process ends; lines still queued then are
// written at normal exit.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quobel::tunnel {

class TrafficLog {
 public:
  // The fixed parts of one visitor's lines, around the type name and the size:
  // "[TCP tunnel " and "]host:7000->127.0.0.1:8080 <<<< msg from remoteIP:ip (size=".
  struct Parts {
    std::string head;
    std::string tail;
  };

  static TrafficLog& Get();

  void Add(std::shared_ptr<const Parts> parts, std::int32_t type, std::size_t size);
  // Returns once every line handed over before the call is written.
  void Flush();

 private:
  struct Line {
    std::shared_ptr<const Parts> parts;
    std::int32_t type;
    std::size_t size;
  };
  static constexpr std::size_t kMaxQueued = 8192;
  // A batch this long goes out before its gathering time is over.
  static constexpr std::size_t kBatchLines = 1024;

  TrafficLog() = default;
  void run();
  // Waits up to the gathering time for a full batch or a flush; whether any
  // line is queued.
  bool gather(std::unique_lock<std::mutex>& lk);

  std::mutex mu_;
  std::condition_variable work_;      // lines queued, or a flush asked for
  std::condition_variable progress_;  // room in the queue, or lines written
  std::vector<Line> queue_;           // guarded by mu_
  std::uint64_t added_ = 0;           // guarded by mu_
  std::uint64_t written_ = 0;         // guarded by mu_
  bool writerIdle_ = false;           // guarded by mu_; waiting for a first line
  bool gathering_ = false;            // guarded by mu_; waiting for more lines
  int flushing_ = 0;                  // guarded by mu_; callers waiting in Flush
  std::thread writer_;
};

}  // namespace quobel::tunnel

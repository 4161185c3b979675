#pragma once

// The log panel's logic: a bounded queue that the log callback drops messages
// into without waiting, and a task that stamps each message with the local
// time and keeps the last maxLines of them.

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quobel::gui {

inline constexpr std::size_t kLogQueueSize = 100;
inline constexpr std::size_t kLogMaxLines = 1000;

// "[HH:MM:SS] message".
std::string formatLogLine(const std::tm& localTime, const std::string& message);

// A queue of messages with a fixed room. Any thread may put and take.
class LogQueue {
 public:
  explicit LogQueue(std::size_t capacity = kLogQueueSize) : capacity_(capacity) {}

  // Never waits: false, and the message is dropped, when the queue is full or
  // closed.
  bool TryPut(std::string message);
  // Waits for a message; none once the queue is closed and empty.
  std::optional<std::string> Take();
  void Close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> items_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

// The lines shown, oldest first; a message with line feeds is one line. Not
// locked: LogFeed guards it.
class LogBuffer {
 public:
  explicit LogBuffer(std::size_t maxLines = kLogMaxLines) : maxLines_(maxLines) {}
  void Append(std::string line);
  void Clear() { lines_.clear(); }
  std::size_t size() const { return lines_.size(); }
  // The lines joined by "\n", none after the last.
  std::string Joined() const;

 private:
  const std::size_t maxLines_;
  std::deque<std::string> lines_;
};

// Queue, buffer and the task between them. Offer may be called from any
// thread, at any rate. onChange is called on the feed's task after every
// change that the task makes (not after Clear); it must not block for long.
// Text and Clear may be called from any thread. The destructor closes the
// queue and joins the task.
class LogFeed {
 public:
  using LocalClock = std::function<std::tm()>;

  struct Options {
    std::size_t queueSize = kLogQueueSize;
    std::size_t maxLines = kLogMaxLines;
    LocalClock clock;  // empty: the local time now
  };

  explicit LogFeed(Options options, std::function<void()> onChange);
  ~LogFeed();
  LogFeed(const LogFeed&) = delete;
  LogFeed& operator=(const LogFeed&) = delete;

  // The log callback: false when the message was dropped.
  bool Offer(const std::string& message) { return queue_.TryPut(message); }
  // Starts the task that empties the queue (once).
  void Start();
  std::string Text();
  void Clear();

 private:
  void processLogs();
  std::tm now() const;

  const Options options_;
  const std::function<void()> onChange_;
  LogQueue queue_;
  std::mutex mu_;
  LogBuffer buffer_;  // guarded by mu_
  std::thread task_;
};

}  // namespace quobel::gui

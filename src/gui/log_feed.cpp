/*
 * Carries log messages from producer threads to a bounded text buffer. Messages enter a queue that
 * refuses them when full; one task takes them out in order, stamps them, appends them and then
 * reports the change. Queue and buffer have separate locks, so joining the text for display does
 * not hold up producers.
 */
#include "gui/log_feed.h"

#include <fmt/format.h>

#include <utility>

#include "gui/platform/local_time.h"

namespace quobel::gui {

std::string formatLogLine(const std::tm& t, const std::string& message) {
  return fmt::format("[{:02}:{:02}:{:02}] {}", t.tm_hour, t.tm_min, t.tm_sec, message);
}

bool LogQueue::TryPut(std::string message) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

std::optional<std::string> LogQueue::Take() {
  std::unique_lock lk(mu_);
  ready_.wait(lk, [&] { return closed_ || !items_.empty(); });
  // Closing does not discard what is queued: remaining messages are still handed out, and only
  // then does nullopt end the task's loop.
  if (items_.empty()) return std::nullopt;
  std::string front = std::move(items_.front());
  items_.pop_front();
  return front;
}

void LogQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

void LogBuffer::Append(std::string line) {
  lines_.push_back(std::move(line));
  while (lines_.size() > maxLines_) lines_.pop_front();
}

std::string LogBuffer::Joined() const {
  std::string out;
  for (const auto& line : lines_) {
    // The address test covers an empty first line: out is still empty at the second line, yet a
    // separator is due, so "" and "a" give "\na".
    if (!out.empty() || &line != &lines_.front()) out += '\n';
    out += line;
  }
  return out;
}

LogFeed::LogFeed(Options options, std::function<void()> onChange)
    : options_(std::move(options)),
      onChange_(std::move(onChange)),
      queue_(options_.queueSize),
      buffer_(options_.maxLines) {}

LogFeed::~LogFeed() {
  queue_.Close();
  if (task_.joinable()) task_.join();
}

void LogFeed::Start() {
  if (!task_.joinable()) task_ = std::thread([this] { processLogs(); });
}

std::string LogFeed::Text() {
  std::lock_guard lk(mu_);
  return buffer_.Joined();
}

void LogFeed::Clear() {
  std::lock_guard lk(mu_);
  buffer_.Clear();
}

std::tm LogFeed::now() const { return options_.clock ? options_.clock() : LocalTimeNow(); }

void LogFeed::processLogs() {
  while (auto message = queue_.Take()) {
    {
      std::lock_guard lk(mu_);
      buffer_.Append(formatLogLine(now(), *message));
    }
    // Called after mu_ is released, so the callback can call Text without deadlocking.
    if (onChange_) onChange_();
  }
}

}  // namespace quobel::gui

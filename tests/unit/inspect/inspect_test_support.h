/*
 * Gives the inspect tests fixed times, byte views of text and a log that can be read back.
 * ScopedLogCapture installs a LogSink as the log output for its own lifetime, so tests can check
 * or silence log lines, and its destructor reinstates the writer it displaced.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/clock.h"
#include "log/log.h"
#include "log/writer.h"

namespace quobel::inspect::testing {

// The time point of a local wall-clock time.
inline TimePoint LocalTimePoint(int year, int month, int day, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // A negative value lets mktime work out whether daylight saving applies on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline Clock FixedClock(TimePoint t) {
  return [t] { return t; };
}

// The span does not own the text, so s must outlive its use.
inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Collects the log lines while alive and puts the previous output back after.
class LogSink final : public log::Writer {
 public:
  util::Result<std::size_t> Write(std::string_view b) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(b);
    return b.size();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ScopedLogCapture {
 public:
  ScopedLogCapture() : sink_(std::make_shared<LogSink>()), previous_(log::SetOutput(sink_)) {}
  ~ScopedLogCapture() { log::SetOutput(previous_); }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }

 private:
  // Declared before previous_, because the initialiser of previous_ passes sink_ to SetOutput.
  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<log::Writer> previous_;
};

}  // namespace quobel::inspect::testing

/*
 * Shared helpers for the log tests: a writer that records, a clock set by hand, conversions
 * between local time and time points, and temporary folders with whole-file reads and writes. The
 * writer and the clock can be used from several threads, since the logger may call them from a
 * thread of its own. Names and dates are worked out in local time.
 */
#pragma once

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "log/writer.h"

namespace quobel::log::testing {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// A writer that keeps every call and notices two calls at once.
class CaptureWriter final : public Writer {
 public:
  // The flag is raised for the whole call, so a second caller arriving meanwhile finds it set and
  // marks the overlap. The mutex guards just the list; holding it throughout would hide such
  // overlaps. The text is stored before a failure is reported, so failed writes show up in Writes
  // as well.
  util::Result<std::size_t> Write(std::string_view b) override {
    if (busy_.exchange(true)) overlapped_ = true;
    std::this_thread::yield();  // widens the window in which an unlocked caller would overlap
    {
      std::lock_guard lock(mu_);
      writes_.emplace_back(b);
    }
    busy_ = false;
    if (failing_) return util::Fail("disk full");
    return b.size();
  }

  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::string Text() const {
    std::string all;
    for (const auto& w : Writes()) all += w;
    return all;
  }
  // Empties the list but leaves the overlap mark and the failing switch as they are.
  void Clear() {
    std::lock_guard lock(mu_);
    writes_.clear();
  }
  void SetFailing(bool failing) { failing_ = failing; }
  bool Overlapped() const { return overlapped_; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> overlapped_{false};
  std::atomic<bool> failing_{false};
};

// A clock that stands still until the test moves it.
class FrozenClock {
 public:
  explicit FrozenClock(system_clock::time_point t = system_clock::now())
      : now_(std::make_shared<std::atomic<system_clock::time_point>>(t)) {}
  void Set(system_clock::time_point t) { now_->store(t); }
  system_clock::time_point Now() const { return now_->load(); }
  // The function shares the time by pointer: a later Set is seen by every copy, and it stays valid
  // after the FrozenClock itself is gone.
  Clock Fn() const {
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<system_clock::time_point>> now_;
};

// Local wall-clock time; fields out of range are normalised (day 32 is the
// first of the next month).
inline system_clock::time_point LocalTime(int year, int month, int day, int hour, int min,
                                          int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  // Lets mktime work out whether daylight saving applies on that date; a fixed 0 would shift
  // summer times by an hour.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

inline std::tm LocalFields(system_clock::time_point t) {
  return fmt::localtime(system_clock::to_time_t(t));
}

inline std::string DateOf(system_clock::time_point t) {
  return fmt::format("{:%Y-%m-%d}", LocalFields(t));
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // create_directory returns false if the folder already exists, and then another number is
    // drawn, so two runs never share one.
    for (;;) {
      path_ = fs::temp_directory_path() / fmt::format("quobel-log-{:08x}", rd());
      if (fs::create_directory(path_)) break;
    }
  }
  ~TempDir() {
    // Taking the error code keeps the destructor from throwing when a file cannot be deleted.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, perhaps while the other is still using it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

// A missing file reads as an empty string, so a test that must tell the two apart has to check
// that the file exists.
inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces whatever the file held. The stream closes on return, so the text can be read back
// straight away.
inline void WriteFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

}  // namespace quobel::log::testing

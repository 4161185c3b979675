#pragma once

// Time sources and the local-time texts of the inspection records. The clock
// is a constructor parameter of the stores so that tests can fix the time.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace quobel::inspect {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

inline TimePoint SystemNow() { return std::chrono::system_clock::now(); }

// A moment broken down in the local zone.
struct LocalTime {
  std::tm fields{};
  int utcOffsetSeconds = 0;  // east of UTC positive
  int64_t nanos = 0;         // within the second, 0..999999999
};

// Thread-safe: never touches the shared buffer of std::localtime.
LocalTime ToLocalTime(TimePoint t);

// "2006-01-02T15:04:05.999999999+07:00": trailing zeros of the fraction
// dropped (no dot when it is zero), "Z" for a zero offset.
std::string FormatRFC3339Nano(const LocalTime& t);
inline std::string FormatRFC3339Nano(TimePoint t) { return FormatRFC3339Nano(ToLocalTime(t)); }

}  // namespace quobel::inspect

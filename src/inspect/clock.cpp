/*
 * Breaks a moment into local calendar fields, nanoseconds and the UTC offset, and writes them as
 * RFC 3339 text.
 */
#include "inspect/clock.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cstdlib>

namespace quobel::inspect {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 becomes year 1969 with
  // doy 306, era 4, yoe 369 and doe 135080; 584388 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

LocalTime ToLocalTime(TimePoint t) {
  using namespace std::chrono;
  // floor rounds towards the past, so the nanoseconds stay non-negative before 1970 too.
  const auto secs = floor<seconds>(t);
  const std::time_t tt = system_clock::to_time_t(time_point_cast<system_clock::duration>(secs));
  LocalTime out;
  out.fields = fmt::localtime(tt);
  out.nanos = duration_cast<nanoseconds>(t - secs).count();
  // The offset is what the local wall clock shows minus the UTC seconds;
  // tm_gmtoff would say the same but is not portable.
  const std::tm& f = out.fields;
  const int64_t wall = daysFromCivil(f.tm_year + 1900, static_cast<unsigned>(f.tm_mon + 1),
                                     static_cast<unsigned>(f.tm_mday)) *
                           86400 +
                       f.tm_hour * 3600 + f.tm_min * 60 + f.tm_sec;
  out.utcOffsetSeconds = static_cast<int>(wall - static_cast<int64_t>(tt));
  return out;
}

std::string FormatRFC3339Nano(const LocalTime& t) {
  std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", t.fields);
  if (t.nanos != 0) {
    std::string frac = fmt::format("{:09d}", t.nanos);
    // 5000000 ns is padded to "005000000" and cut to "005"; without the padding the leading zeros
    // would be lost.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.utcOffsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written separately, so the parts must be positive: -19800 gives 330 minutes,
    // hence "-05:30".
    const int mins = std::abs(t.utcOffsetSeconds) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", t.utcOffsetSeconds < 0 ? '-' : '+',
                   mins / 60, mins % 60);
  }
  return out;
}

}  // namespace quobel::inspect

#pragma once

// The crash text that the crash guards log and print.

#include <cstddef>
#include <string>
#include <string_view>

namespace quobel::util {

// The most bytes of stack trace that a crash text carries.
inline constexpr std::size_t kPanicTraceLimit = 4096;

// "panic: <value>", an empty line, the calling thread's stack trace (cut at
// kPanicTraceLimit bytes), then the request to report the crash to the
// support site. Call it from the crash guard, on the crashing thread.
std::string MakePanicTrace(const std::string& value);

// The same text around a given trace, which is cut the same way.
std::string FormatPanicTrace(const std::string& value, std::string_view trace);

}  // namespace quobel::util

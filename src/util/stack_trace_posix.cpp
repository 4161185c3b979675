#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "util/stack_trace.h"

namespace quobel::util {

std::string CurrentStackTrace(std::size_t maxBytes) {
  // More frames than 4096 bytes of text can hold, so the cut falls in the text.
  constexpr int kMaxFrames = 128;
  void* frames[kMaxFrames];
  const int n = backtrace(frames, kMaxFrames);
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  if (!symbols) return {};
  std::string trace;
  // Frame 0 is this function.
  for (int i = 1; i < n && trace.size() < maxBytes; ++i) {
    if (!trace.empty()) trace += '\n';
    trace += symbols.get()[i];
  }
  if (trace.size() > maxBytes) trace.resize(maxBytes);
  return trace;
}

}  // namespace quobel::util

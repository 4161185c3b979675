/*
 * Assembles the crash text in two steps, capturing the stack and then laying out the text, so the
 * layout also works around a trace taken elsewhere.
 */
#include "util/panic_trace.h"

#include "quobel/build_config.h"
#include "util/stack_trace.h"

namespace quobel::util {

std::string MakePanicTrace(const std::string& value) {
  return FormatPanicTrace(value, CurrentStackTrace(kPanicTraceLimit));
}

std::string FormatPanicTrace(const std::string& value, std::string_view trace) {
  // A trace from MakePanicTrace already fits; this bounds one passed in directly.
  if (trace.size() > kPanicTraceLimit) trace = trace.substr(0, kPanicTraceLimit);
  std::string text = "panic: ";
  text += value;
  text += "\n\n";
  text += trace;
  text +=
      "\n\nOh noes! quobel crashed!\n\nPlease submit the stack trace and any relevant "
      "information to:\n";
  text += build::kSupportSite;
  return text;
}

}  // namespace quobel::util

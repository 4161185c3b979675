/*
 * Checks the text of a panic report: a first line with the panic value, a blank line, the stack
 * trace cut to a byte limit, then a fixed tail. Two tests feed FormatPanicTrace a made-up trace;
 * the last has MakePanicTrace capture a real one at the bottom of a deep recursion.
 */
#include "util/panic_trace.h"

#include <gtest/gtest.h>

#include <string>

#include "quobel/build_config.h"

namespace quobel::util {
namespace {

const std::string kTail =
    "\n\nOh noes! quobel crashed!\n\nPlease submit the stack trace and any relevant "
    "information to:\n" +
    std::string(build::kSupportSite);

TEST(PanicTraceTest, LaysOutValueTraceAndSupportSite) {
  EXPECT_EQ(FormatPanicTrace("boom", "frame a\nframe b"),
            "panic: boom\n\nframe a\nframe b" + kTail);
}

TEST(PanicTraceTest, CutsTheTraceAt4096Bytes) {
  struct Case {
    size_t traceSize;
    size_t kept;
  };
  // One byte under, exactly at, one byte over and far over the limit: 4097 and 20000 both keep
  // 4096.
  for (Case c : {Case{4095, 4095}, Case{4096, 4096}, Case{4097, 4096}, Case{20000, 4096}}) {
    SCOPED_TRACE(c.traceSize);
    const std::string trace(c.traceSize, 'x');
    EXPECT_EQ(FormatPanicTrace("v", trace), "panic: v\n\n" + std::string(c.kept, 'x') + kTail);
  }
}

// Recursion deep enough that the real trace outgrows the limit.
std::string deepTrace(int depth) {
  if (depth == 0) return MakePanicTrace("deep");
  std::string text = deepTrace(depth - 1);
  text.push_back('\0');  // keeps the frames from being folded into a loop
  text.pop_back();
  return text;
}

TEST(PanicTraceTest, RealTraceFollowsTheFirstLineAndRespectsTheLimit) {
  const std::string text = deepTrace(200);
  const std::string head = "panic: deep\n\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Checked before the subtractions below, which would wrap around if head and tail overlapped.
  ASSERT_GE(text.size(), head.size() + kTail.size());
  ASSERT_EQ(text.substr(text.size() - kTail.size()), kTail);
  const std::string trace = text.substr(head.size(), text.size() - head.size() - kTail.size());
  EXPECT_FALSE(trace.empty());
  EXPECT_EQ(trace.size(), kPanicTraceLimit);
}

}  // namespace
}  // namespace quobel::util

#include "gui/platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace quobel::gui {
namespace {

// Reads until every writer has closed the pipe: the child's exit.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ProcessTest, StartsWithExactlyTheGivenArgumentsAndDoesNotWait) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string sink = "/dev/fd/" + std::to_string(fds[1]);
  // sh -c SCRIPT NAME ARGS: $0 is NAME, "$@" the rest, each arriving whole.
  ASSERT_TRUE(StartProcess("/bin/sh", {"/bin/sh", "-c", "printf '%s|' \"$0\" \"$@\" > " + sink,
                                       "name", "two words", ""}));
  ::close(fds[1]);
  EXPECT_EQ(ReadAll(fds[0]), "name|two words||");
  ::close(fds[0]);
}

TEST(ProcessTest, AMissingProgramIsAnError) {
  auto started = StartProcess("/nonexistent/quobel", {"/nonexistent/quobel"});
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("/nonexistent/quobel"), std::string::npos);
}

}  // namespace
}  // namespace quobel::gui

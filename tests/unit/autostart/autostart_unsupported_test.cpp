// Away from Windows the log-on start does nothing and says so.
#include <gtest/gtest.h>

#include "autostart/autostart.h"

namespace quobel::autostart {
namespace {

TEST(AutostartUnsupportedTest, EveryOperationAnswersErrUnsupported) {
  auto enabled = IsEnabled();
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(IsUnsupported(enabled.error()));
  EXPECT_EQ(enabled.error().message(), "autostart is only supported on Windows");

  auto enable = Enable("/usr/bin/quobel", "/etc/quobel.conf");
  ASSERT_FALSE(enable);
  EXPECT_TRUE(IsUnsupported(enable.error()));
  auto disable = Disable();
  ASSERT_FALSE(disable);
  EXPECT_TRUE(IsUnsupported(disable.error()));
  // A different error with the same text is not the sentinel.
  EXPECT_FALSE(IsUnsupported(util::Error("autostart is only supported on Windows")));
}

}  // namespace
}  // namespace quobel::autostart

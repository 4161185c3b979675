#include "gui/log_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace quobel::gui {
namespace {

using namespace std::chrono_literals;
constexpr auto kStuck = 10s;

std::tm At(int h, int m, int s) {
  std::tm t{};
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

// A feed on a fixed clock whose changes can be waited for.
class FeedRig {
 public:
  explicit FeedRig(std::size_t maxLines = kLogMaxLines)
      : feed({kLogQueueSize, maxLines, [] { return At(14, 15, 0); }}, [this] {
          std::lock_guard lk(mu);
          ++changes;
          cv.notify_all();
        }) {}

  // Waits until the task has taken `n` messages in all.
  bool WaitChanges(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kStuck, [&] { return changes >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  LogFeed feed;  // last: its task may call back into the fields above
};

TEST(LogFeedTest, LineIsStampedWithTheLocalTime) {
  EXPECT_EQ(formatLogLine(At(14, 15, 0), "connected"), "[14:15:00] connected");
  EXPECT_EQ(formatLogLine(At(9, 5, 7), ""), "[09:05:07] ");
}

TEST(LogFeedTest, FullQueueDropsTheExcessWithoutWaiting) {
  FeedRig rig;
  int accepted = 0;
  // The task is not started yet: it stands for a GUI that is busy.
  for (int i = 0; i < 150; ++i) accepted += rig.feed.Offer("m" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(accepted, 100);
  rig.feed.Start();
  ASSERT_TRUE(rig.WaitChanges(100));
  const std::string text = rig.feed.Text();
  EXPECT_EQ(text.rfind("[14:15:00] m0\n", 0), 0u);
  EXPECT_NE(text.find("[14:15:00] m99"), std::string::npos);
  EXPECT_EQ(text.find("m100"), std::string::npos);
}

TEST(LogFeedTest, KeepsTheLastMaxLinesAndAMultiLineMessageIsOneLine) {
  FeedRig rig(3);
  rig.feed.Start();
  for (const char* m : {"one", "two\nand more", "three", "four"}) {
    ASSERT_TRUE(rig.feed.Offer(m));
  }
  ASSERT_TRUE(rig.WaitChanges(4));
  EXPECT_EQ(rig.feed.Text(), "[14:15:00] two\nand more\n[14:15:00] three\n[14:15:00] four");
}

TEST(LogFeedTest, TheThousandAndFirstMessageRemovesTheFirst) {
  FeedRig rig;
  rig.feed.Start();
  for (int i = 1; i <= 1001; ++i) {
    // Paced by the task so the queue never fills.
    ASSERT_TRUE(rig.feed.Offer(std::to_string(i)));
    ASSERT_TRUE(rig.WaitChanges(i));
  }
  const std::string text = rig.feed.Text();
  EXPECT_EQ(text.rfind("[14:15:00] 2\n", 0), 0u);
  EXPECT_TRUE(text.ends_with("\n[14:15:00] 1001"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 999);
}

TEST(LogFeedTest, AfterClearTheNextMessageIsTheOnlyLine) {
  FeedRig rig;
  rig.feed.Start();
  ASSERT_TRUE(rig.feed.Offer("before"));
  ASSERT_TRUE(rig.WaitChanges(1));
  rig.feed.Clear();
  EXPECT_EQ(rig.feed.Text(), "");
  ASSERT_TRUE(rig.feed.Offer("after"));
  ASSERT_TRUE(rig.WaitChanges(2));
  EXPECT_EQ(rig.feed.Text(), "[14:15:00] after");
}

}  // namespace
}  // namespace quobel::gui

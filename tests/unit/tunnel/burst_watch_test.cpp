// When the client gives free memory back: after the last visitor, and after
// a burst even while a few long-lived visitors stay.
#include <gtest/gtest.h>

#include "tunnel/idle_memory.h"

namespace quobel::tunnel {
namespace {

void Start(BurstWatch& w, int n) {
  for (int i = 0; i < n; ++i) w.Started();
}
void End(BurstWatch& w, int n) {
  for (int i = 0; i < n; ++i) w.Ended();
}

TEST(BurstWatchTest, DueWhenTheVisitorsOrABurstOfThemHaveGone) {
  constexpr int kBurst = BurstWatch::kBurstGone;
  struct Case {
    const char* what;
    int started;
    int ended;
    bool due;
  };
  const Case cases[] = {
      {"no visitor yet", 0, 0, false},
      {"one visitor still open", 1, 0, false},
      {"the only visitor gone", 1, 1, true},
      {"a burst gone, one long-lived visitor stays", kBurst + 1, kBurst, true},
      {"fewer than a burst gone, one stays", kBurst, kBurst - 1, false},
      {"most of a large burst gone", 2000, 1990, true},
  };
  for (const auto& c : cases) {
    BurstWatch w;
    Start(w, c.started);
    End(w, c.ended);
    EXPECT_EQ(w.ReleaseDue(), c.due) << c.what;
  }
}

TEST(BurstWatchTest, EachReleaseCountsTheNextEndsFromItsOwnCount) {
  BurstWatch w;
  Start(w, 1);  // a long-lived visitor
  Start(w, 100);
  End(w, 100);
  ASSERT_TRUE(w.ReleaseDue());
  w.Released();
  EXPECT_FALSE(w.ReleaseDue()) << "nothing ended since";
  // The next burst counts from the count at the release, not from the old peak.
  Start(w, 10);
  End(w, 10);
  EXPECT_FALSE(w.ReleaseDue());
  Start(w, 70);
  End(w, 70);
  EXPECT_TRUE(w.ReleaseDue());
  w.Released();
  End(w, 1);
  EXPECT_TRUE(w.ReleaseDue()) << "the long-lived one gone too";
}

// A quiet second while a burst is held open releases what its opening left;
// its end must still release what the burst held.
TEST(BurstWatchTest, ABurstThatEndsAfterAReleaseIsReleasedAgain) {
  BurstWatch w;
  Start(w, 1);
  Start(w, 2000);
  End(w, 80);  // proxy connections the full pool let go
  ASSERT_TRUE(w.ReleaseDue());
  w.Released();
  End(w, 1920);
  EXPECT_TRUE(w.ReleaseDue());
}

}  // namespace
}  // namespace quobel::tunnel

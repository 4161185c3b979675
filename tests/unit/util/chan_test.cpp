/*
 * Checks a channel without a buffer, where a send completes only by meeting a receive, and the
 * select calls that wait on several cases at once. In a select result, index names the case that
 * completed, or is -1 when none did, and ok is false when that case ended because its channel was
 * closed. Small tests fix these rules; the stress tests race threads and compare counts and sums
 * to catch lost or repeated values.
 */
#include "util/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quobel::util {
namespace {

using namespace std::chrono_literals;

// Long enough never to fire on a healthy run; only bounds a broken one.
constexpr auto kStuck = 10s;

TEST(ChanTest, HoldsNoValueWithoutAReceiver) {
  Chan<int> ch;
  EXPECT_FALSE(ch.TrySend(1));
  EXPECT_FALSE(ch.SendFor(2, 5ms));
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_FALSE(ch.RecvFor(5ms).has_value());
}

TEST(ChanTest, SendMeetsReceiveInEitherOrder) {
  for (bool receiverFirst : {true, false}) {
    SCOPED_TRACE(receiverFirst ? "receiver first" : "sender first");
    Chan<std::string> ch;
    std::optional<std::string> got;
    std::thread peer;
    if (receiverFirst) {
      peer = std::thread([&] { got = ch.Recv(); });
      EXPECT_TRUE(ch.SendFor(std::string("hello"), kStuck));
      peer.join();
    } else {
      bool sent = false;
      peer = std::thread([&] { sent = ch.Send("hello"); });
      got = ch.RecvFor(kStuck);
      peer.join();
      EXPECT_TRUE(sent);
    }
    EXPECT_EQ(got, "hello");
  }
}

TEST(ChanTest, CloseReleasesEveryBlockedPartyAndStaysClosed) {
  for (bool senders : {false, true}) {
    SCOPED_TRACE(senders ? "blocked senders" : "blocked receivers");
    Chan<int> ch;
    constexpr int kParties = 4;
    std::atomic<int> released{0};
    std::vector<std::thread> parties;
    for (int i = 0; i < kParties; ++i) {
      parties.emplace_back([&] {
        // Both calls report a close as failure, so the count is the same whether a thread was
        // already blocked or arrives after Close.
        const bool done = senders ? ch.Send(1) : ch.Recv().has_value();
        if (!done) ++released;
      });
    }
    ch.Close();
    for (auto& t : parties) t.join();
    EXPECT_EQ(released.load(), kParties);

    ch.Close();  // idempotent
    EXPECT_TRUE(ch.Closed());
    EXPECT_FALSE(ch.Send(1));
    EXPECT_FALSE(ch.TrySend(1));
    EXPECT_FALSE(ch.Recv().has_value());
    std::optional<int> out;
    // Receiving from a closed channel counts as ready, so the poll picks case 0 with ok false
    // instead of returning -1.
    Selected s = TrySelect({RecvCase(ch, out)});
    EXPECT_EQ(s.index, 0);
    EXPECT_FALSE(s.ok);
  }
}

TEST(ChanTest, CloseWakesABlockedReceiverWithNoValue) {
  Chan<int> ch;
  // Starts at 42 so that the final check proves Recv returned empty, not that `got` was never set.
  std::optional<int> got = 42;
  std::thread receiver([&] { got = ch.Recv(); });
  ch.Close();
  receiver.join();
  EXPECT_FALSE(got.has_value());
}

// The common hand-off: wait for one value from a task, then drop the channel.
// Whichever side parked first, the task must not touch the channel after the
// hand-off (the sanitizer builds watch for it).
TEST(ChanTest, TheWaitingSideMayDestroyTheChannelRightAfterTheHandOff) {
  for (bool taskParks : {false, true}) {
    SCOPED_TRACE(taskParks ? "task parks, we complete" : "we park or complete");
    for (int round = 0; round < 300; ++round) {
      auto* ch = new Chan<int>;
      std::thread task([ch] { ch->Send(1); });
      std::optional<int> got;
      if (taskParks) {
        // Only a parked sender lets TryRecv succeed.
        while (!(got = ch->TryRecv())) std::this_thread::yield();
      } else {
        got = ch->Recv();
      }
      // The task may still be on its way out of Send here, which is why it is joined only after
      // the delete.
      delete ch;
      ASSERT_EQ(got, 1);
      task.join();
    }
  }
}

TEST(SelectTest, CompletesTheOnlyCaseThatCanProceed) {
  Chan<int> idle;
  Chan<int> busy;
  std::optional<int> fromIdle;
  std::optional<int> fromBusy;

  std::thread sender([&] { busy.Send(7); });
  Selected s = SelectFor({RecvCase(idle, fromIdle), RecvCase(busy, fromBusy)}, kStuck);
  sender.join();
  EXPECT_EQ(s.index, 1);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(fromBusy, 7);
  EXPECT_FALSE(fromIdle.has_value());

  std::optional<int> taken;
  std::thread receiver([&] { taken = busy.Recv(); });
  int v = 9;
  s = SelectFor({RecvCase(idle, fromIdle), SendCase(busy, v)}, kStuck);
  receiver.join();
  EXPECT_EQ(s.index, 1);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(taken, 9);
}

TEST(SelectTest, AnUnchosenSendKeepsItsValue) {
  Chan<int> closed;
  closed.Close();
  Chan<std::unique_ptr<int>> idle;
  auto value = std::make_unique<int>(5);
  std::optional<int> out;
  // The receive on the closed channel is the one case that can proceed. The send may move from
  // `value` only when it is chosen, or the pointer would be null below.
  Selected s = Select({SendCase(idle, value), RecvCase(closed, out)});
  EXPECT_EQ(s.index, 1);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, 5);
}

TEST(SelectTest, NothingReadyTimesOutOrPolls) {
  Chan<int> ch;
  std::optional<int> out;
  int v = 1;
  // Both directions on one channel in a single call must not pair with each other, as that would
  // report a hand-off with no other party.
  EXPECT_EQ(TrySelect({RecvCase(ch, out), SendCase(ch, v)}).index, -1);
  EXPECT_EQ(SelectFor({RecvCase(ch, out), SendCase(ch, v)}, 5ms).index, -1);
  // A null channel is never ready.
  EXPECT_EQ(SelectFor({RecvCase(static_cast<Chan<int>*>(nullptr), out)}, 5ms).index, -1);
  // A timed-out call left nothing behind for a later party to pair with.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_FALSE(ch.TryRecv().has_value());
}

TEST(SelectTest, PicksAtRandomAmongReadyCases) {
  Chan<int> a;
  Chan<int> b;
  a.Close();
  b.Close();
  constexpr int kRounds = 2000;
  int first = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::optional<int> x;
    std::optional<int> y;
    if (Select({RecvCase(a, x), RecvCase(b, y)}).index == 0) ++first;
  }
  // Both cases are always ready: a fair pick lands near one half.
  EXPECT_GT(first, kRounds / 4);
  // With 2000 rounds the accepted range is 501 to 1499, wide enough for a fair pick, while a
  // select that favours the first ready case every time fails.
  EXPECT_LT(first, kRounds * 3 / 4);
}

TEST(SelectTest, TwoSelectsOfferingBothDirectionsPairUp) {
  for (int round = 0; round < 200; ++round) {
    Chan<int> ch;
    Selected results[2];
    std::optional<int> got[2];
    auto side = [&](int id) {
      int mine = id + 100;
      results[id] = SelectFor({SendCase(ch, mine), RecvCase(ch, got[id])}, kStuck);
    };
    std::thread t0(side, 0);
    std::thread t1(side, 1);
    t0.join();
    t1.join();
    ASSERT_TRUE(results[0].ok && results[1].ok);
    ASSERT_NE(results[0].index, results[1].index) << "one sends, the other receives";
    // Side 0 offers 100 and side 1 offers 101. Index 1 is the receive case, so if side 0 reports
    // it, got[0] must be 101.
    const int receiver = results[0].index == 1 ? 0 : 1;
    EXPECT_EQ(got[receiver], (1 - receiver) + 100);
  }
}

// Many senders and receivers over two channels: every value arrives exactly
// once, whatever the interleaving.
TEST(SelectTest, StressDeliversEveryValueOnce) {
  Chan<std::int64_t> a;
  Chan<std::int64_t> b;
  constexpr int kSenders = 4;
  constexpr int kReceivers = 4;
  constexpr int kPerSender = 2000;

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        // Gives every send a distinct value from 1 to 8000: sender 0 covers 1 to 2000, sender 3
        // covers 6001 to 8000.
        std::int64_t v = static_cast<std::int64_t>(s) * kPerSender + i + 1;
        if (i % 3 == 0) {
          ASSERT_TRUE(a.Send(v));
        } else {
          ASSERT_TRUE(Select({SendCase(a, v), SendCase(b, v)}).ok);
        }
      }
    });
  }
  std::atomic<std::int64_t> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      for (;;) {
        std::optional<std::int64_t> x;
        std::optional<std::int64_t> y;
        Selected s = Select({RecvCase(a, x), RecvCase(b, y)});
        if (!s.ok) return;
        sum += s.index == 0 ? *x : *y;
        ++count;
      }
    });
  }
  // Senders finish before the channels close, since a send on a closed channel fails. With no
  // buffer, a completed send has already met its receiver, so closing drops nothing and just ends
  // the receivers.
  for (auto& t : senders) t.join();
  a.Close();
  b.Close();
  for (auto& t : receivers) t.join();

  const std::int64_t n = static_cast<std::int64_t>(kSenders) * kPerSender;
  EXPECT_EQ(count.load(), n);
  // The sum of 1 to 8000 is 32004000; together with the count it exposes a lost or repeated value.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

// Time-outs racing with the counterpart: a send reported as not taken was
// never received, and one reported as taken was received exactly once.
TEST(SelectTest, TimeoutsNeverLoseOrDuplicateValues) {
  Chan<int> ch;
  constexpr int kValues = 3000;
  std::int64_t sentSum = 0;
  int sentCount = 0;
  std::thread sender([&] {
    for (int i = 1; i <= kValues; ++i) {
      // The timeout cycles through 0 to 49 microseconds, and the receiver's through 0 to 39, to
      // vary where expiry falls relative to the hand-off.
      if (ch.SendFor(i, std::chrono::microseconds(i % 50))) {
        sentSum += i;
        ++sentCount;
      }
    }
    ch.Close();
  });
  std::int64_t gotSum = 0;
  int gotCount = 0;
  for (;;) {
    std::optional<int> v;
    Selected s = SelectFor({RecvCase(ch, v)}, std::chrono::microseconds(gotCount % 40));
    // A timeout is retried; a closed channel, index 0 with ok false, ends the loop.
    if (s.index == -1) continue;
    if (!s.ok) break;
    gotSum += *v;
    ++gotCount;
  }
  // The sender's totals are plain variables, so they may be read only after the join.
  sender.join();
  EXPECT_EQ(gotCount, sentCount);
  EXPECT_EQ(gotSum, sentSum);
  // Without this, a run in which every send timed out would pass.
  EXPECT_GT(gotCount, 0);
}

}  // namespace
}  // namespace quobel::util

/*
 * Checks a hub that passes each published value to its listeners one at a time over queues that
 * hold nothing, so a slow listener holds up both those after it and the next value. The ordering
 * tests read several listeners from one thread to pin that down. The others remove listeners, or
 * destroy the hub, while a value may still be waiting to be taken, which must not block.
 */
#include "util/broadcast.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace quobel::util {
namespace {

using namespace std::chrono_literals;

// Only bounds a broken run; a healthy one never waits this long.
constexpr auto kStuck = 10s;

using Hub = Broadcast<int>;

TEST(BroadcastTest, DeliversEachValueToEveryListenerInRegistrationOrder) {
  auto hub = NewBroadcast<int>();
  std::vector<Hub::Listener> listeners;
  for (int i = 0; i < 3; ++i) listeners.push_back(hub->Reg());

  // Publishing needs its own thread: the hub accepts 2 only after all three listeners took 1, so
  // these calls made on the reading thread would block at the second.
  std::thread publisher([&] {
    for (int v = 1; v <= 5; ++v) hub->Publish(v);
  });
  for (int v = 1; v <= 5; ++v) {
    for (size_t i = 0; i < listeners.size(); ++i) {
      // Later listeners get nothing before this one has taken the value.
      for (size_t j = i + 1; j < listeners.size(); ++j) {
        EXPECT_FALSE(listeners[j]->TryRecv().has_value()) << "value " << v << " listener " << j;
      }
      EXPECT_EQ(listeners[i]->RecvFor(kStuck), v) << "listener " << i;
    }
  }
  publisher.join();
}

TEST(BroadcastTest, TakesTheNextValueOnlyOnceEveryListenerTookThePrevious) {
  auto hub = NewBroadcast<int>();
  auto first = hub->Reg();
  auto second = hub->Reg();

  hub->Publish(1);  // returns once the hub has it, before any delivery
  EXPECT_FALSE(hub->In().TrySend(2));
  EXPECT_EQ(first->RecvFor(kStuck), 1);
  EXPECT_FALSE(hub->In().TrySend(2)) << "the second listener has not taken 1 yet";
  EXPECT_EQ(second->RecvFor(kStuck), 1);

  // The hub is free once the second listener has taken 1, but it may not be back at its input yet,
  // so this send waits where TrySend could still fail.
  EXPECT_TRUE(hub->In().SendFor(2, kStuck));
  EXPECT_EQ(first->RecvFor(kStuck), 2);
  EXPECT_EQ(second->RecvFor(kStuck), 2);
}

TEST(BroadcastTest, UnregisteringAQueueRegisteredTwiceRemovesBoth) {
  auto hub = NewBroadcast<int>();
  auto twice = hub->Reg();
  hub->Reg(twice);
  auto other = hub->Reg();

  hub->Publish(1);
  // Two registrations mean two deliveries of the same value, and both come before `other` gets its
  // own.
  EXPECT_EQ(twice->RecvFor(kStuck), 1);
  EXPECT_EQ(twice->RecvFor(kStuck), 1);
  EXPECT_EQ(other->RecvFor(kStuck), 1);

  hub->UnReg(twice);
  hub->Publish(2);
  // A registration left behind would hold the hub up before `other`.
  EXPECT_EQ(other->RecvFor(kStuck), 2);
  EXPECT_FALSE(twice->TryRecv().has_value());
  EXPECT_FALSE(twice->Closed()) << "a removed queue is not closed";
}

TEST(BroadcastTest, UnRegDrainsAValueOnItsWayToTheListener) {
  auto hub = NewBroadcast<int>();
  auto leaving = hub->Reg();  // never read by its owner
  auto staying = hub->Reg();
  std::vector<int> seen;
  std::thread reader([&] {
    for (int i = 0; i < 2; ++i) seen.push_back(staying->Recv().value_or(-1));
  });

  hub->Publish(1);  // the hub now waits on `leaving`
  hub->UnReg(leaving);
  hub->Publish(2);
  reader.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_FALSE(leaving->TryRecv().has_value());
}

TEST(BroadcastTest, ListenersLeavingDuringPublicationNeverStallTheHub) {
  auto hub = NewBroadcast<int>();
  constexpr int kValues = 2000;
  auto steady = hub->Reg();
  std::vector<int> steadySeen;
  std::thread steadyReader([&] {
    for (int i = 0; i < kValues; ++i) steadySeen.push_back(steady->Recv().value_or(-1));
  });

  Chan<int> stop;  // closed when publishing is over
  std::vector<std::thread> churn;
  // Thread c takes up to c values per registration: thread 0 leaves without reading, thread 3
  // after at most three, so removals meet the hub at different points of a delivery.
  for (int c = 0; c < 4; ++c) {
    churn.emplace_back([&, c] {
      for (;;) {
        auto l = hub->Reg();
        for (int i = 0; i < c; ++i) {
          std::optional<int> v;
          std::optional<int> stopped;
          // Index 1 is the closed `stop`; without that case a thread could wait forever for a
          // value once publishing is over.
          if (Select({RecvCase(*l, v), RecvCase(stop, stopped)}).index == 1) {
            hub->UnReg(l);
            return;
          }
        }
        hub->UnReg(l);
        if (stop.Closed()) return;
      }
    });
  }
  for (int v = 1; v <= kValues; ++v) hub->Publish(v);
  steadyReader.join();
  // Closed only after the steady reader has finished its 2000 receives, so listeners keep coming
  // and going while values are delivered.
  stop.Close();
  for (auto& t : churn) t.join();

  ASSERT_EQ(steadySeen.size(), static_cast<size_t>(kValues));
  for (int i = 0; i < kValues; ++i) ASSERT_EQ(steadySeen[i], i + 1);
}

TEST(BroadcastTest, DestructionStopsAHubThatWaitsOnAListener) {
  auto hub = NewBroadcast<int>();
  auto deaf = hub->Reg();
  hub->Publish(1);
  hub.reset();  // must not hang on `deaf`
  EXPECT_FALSE(deaf->TryRecv().has_value());
}

}  // namespace
}  // namespace quobel::util

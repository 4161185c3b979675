// The one release of free memory after start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tunnel/idle_memory.h"

namespace quobel::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(SettledReleaseTest, ReleasesOnceOnTheExecutorsThreadHoweverOftenArmed) {
  asio::io_context io;
  int released = 0;
  std::thread::id releasedOn;
  SettledRelease r(1ms, [&] {
    ++released;
    releasedOn = std::this_thread::get_id();
  });
  r.Arm(io.get_executor());
  r.Arm(io.get_executor());
  io.run();  // returns once the release has run: nothing else is pending
  EXPECT_EQ(released, 1);
  EXPECT_EQ(releasedOn, std::this_thread::get_id());

  // Armed again after it ran: still the one release.
  r.Arm(io.get_executor());
  io.restart();
  EXPECT_EQ(io.run(), 0U);
  EXPECT_EQ(released, 1);
}

TEST(SettledReleaseTest, NothingBeforeItsMomentNorOnceTheContextIsGone) {
  int released = 0;
  {
    auto r = std::make_unique<SettledRelease>(1h, [&] { ++released; });
    asio::io_context io;
    r->Arm(io.get_executor());
    r.reset();  // the pending release does not need its SettledRelease
    io.poll();
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 0);
}

}  // namespace
}  // namespace quobel::tunnel

/*
 * Exercises the state object that setters change and listeners watch. A setter stores its value
 * and then has the controller publish the manager itself through a hub, from which a registered
 * listener receives it. One fixture supplies a controller with a real hub; the last test uses the
 * process-wide state instead, with no controller at all. Several tests run setters or readers on
 * other threads to check that each update arrives and that no half-changed value is seen.
 */
#include "state/state_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/broadcast.h"

namespace quobel::state {
namespace {

using namespace std::chrono_literals;
// Bounds the wait for an update, so a lost one fails the test instead of hanging it.
constexpr auto kStuck = 10s;

// Publishes through a real hub, as the controller does, and records quits.
class HubController : public IController {
 public:
  std::string GetToolboxAddr() override { return ""; }
  // Runs the work at once on the caller's thread, so nothing is left running when the call
  // returns.
  void Go(std::function<void()> fn) override { fn(); }
  void Shutdown(const std::string& message) override {
    std::lock_guard<std::mutex> lk(mu);
    quits.push_back(message);
  }
  StatePtr State() override { return nullptr; }
  void Update(StatePtr state) override { hub.Publish(std::move(state)); }
  StateHub& Updates() override { return hub; }

  StateHub hub;
  std::mutex mu;
  std::vector<std::string> quits;
};

class StateManagerTest : public ::testing::Test {
 protected:
  // The manager gets a plain pointer to the controller, so `ctl` has to stay declared first:
  // members are destroyed in reverse order, and `sm` lets go before the controller ends.
  HubController ctl;
  std::shared_ptr<StateManager> sm = NewStatManager(Version, &ctl);
};

TEST_F(StateManagerTest, StartsEmptyWithTheClientVersion) {
  EXPECT_EQ(sm->GetClientVersion(), "4.0.4");
  EXPECT_EQ(sm->GetConnStatus(), "");
  EXPECT_EQ(sm->GetServerVersion(), "");
  EXPECT_TRUE(sm->GetTunnels().empty());
  EXPECT_EQ(sm->GetUpdateStatus(), UpdateNone);
}

// Every setter stores and publishes the manager itself, even when nothing
// changed.
TEST_F(StateManagerTest, EverySetterPublishesEachTimeEvenWithTheSameValue) {
  const std::vector<entity::Tunnel> tunnels = {{"tcp://pub:7000", "TCP", "127.0.0.1:22"}};
  struct Case {
    const char* name;
    std::function<void()> set;
    std::function<bool()> stored;
  };
  const std::vector<Case> cases = {
      {"conn status", [&] { sm->SetConnStatus("online"); },
       [&] { return sm->GetConnStatus() == "online"; }},
      {"server version", [&] { sm->SetServerVersion("4.1.0"); },
       [&] { return sm->GetServerVersion() == "4.1.0"; }},
      {"tunnels", [&] { sm->SetTunnels(tunnels); }, [&] { return sm->GetTunnels() == tunnels; }},
      {"update status", [&] { sm->SetUpdateStatus(UpdateReady); },
       [&] { return sm->GetUpdateStatus() == UpdateReady; }},
  };
  // Registered before the first setter runs, so that no update can be missed.
  auto listener = ctl.hub.Reg();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The setters run on their own thread while this one receives, so a publish that waits for its
    // listener cannot block the test.
    std::thread setter([&] {
      c.set();
      c.set();
    });
    for (int i = 0; i < 2; ++i) {
      std::optional<StatePtr> got = listener->RecvFor(kStuck);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->get(), sm.get());
      // The value must already be readable when its update arrives, which holds only if the setter
      // stores before it publishes.
      EXPECT_TRUE(c.stored());
    }
    setter.join();
    // Checked after the join, when both calls have returned: two calls give two updates and no
    // third.
    EXPECT_FALSE(listener->TryRecv().has_value());
  }
  ctl.hub.UnReg(listener);
}

TEST_F(StateManagerTest, GetTunnelsHandsOutACopy) {
  sm->SetTunnels({{"http://a.example", "HTTP", "127.0.0.1:80"}});
  auto copy = sm->GetTunnels();
  copy[0].LocalAddr = "changed";
  copy.push_back({"x", "UDP", "y"});
  ASSERT_EQ(sm->GetTunnels().size(), 1u);
  EXPECT_EQ(sm->GetTunnels()[0].LocalAddr, "127.0.0.1:80");
}

TEST_F(StateManagerTest, ShutdownAsksTheControllerWithTheText) {
  sm->Shutdown("token refused");
  // An empty text is still a request to quit and is passed on.
  sm->Shutdown("");
  EXPECT_EQ(ctl.quits, (std::vector<std::string>{"token refused", ""}));
}

TEST_F(StateManagerTest, ReadersSeeWholeValuesWhileWritersChangeThem) {
  auto listener = ctl.hub.Reg();
  util::Chan<int> stop;
  // Keeps receiving for as long as the writers publish. Index 1 is the second case, `stop`, which
  // becomes ready when the channel is closed.
  std::thread drain([&] {
    for (;;) {
      std::optional<StatePtr> update;
      std::optional<int> stopped;
      if (util::Select({util::RecvCase(*listener, update), util::RecvCase(stop, stopped)}).index ==
          1) {
        return;
      }
    }
  });
  // The lists differ in length and in every field, so a mix of the two equals neither.
  const std::vector<entity::Tunnel> small(2, {"a", "TCP", "b"});
  const std::vector<entity::Tunnel> big(7, {"c", "UDP", "d"});
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        sm->SetTunnels(w == 0 ? small : big);
        sm->SetConnStatus(w == 0 ? "online" : "reconnecting");
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    auto t = sm->GetTunnels();
    // Empty is allowed because a read may come before the first write.
    ASSERT_TRUE(t.empty() || t == small || t == big);
    auto s = sm->GetConnStatus();
    ASSERT_TRUE(s.empty() || s == "online" || s == "reconnecting");
  }
  // The writers finish first, while updates are still being drained; only then is the drain
  // stopped and the listener removed.
  for (auto& t : writers) t.join();
  stop.Close();
  drain.join();
  ctl.hub.UnReg(listener);
}

TEST(StateManagerGlobalTest, ProcessWideStateIsSetAndReadFromAnyThread) {
  auto sm = NewStatManager(Version, nullptr);
  std::thread reader([] {
    for (int i = 0; i < 1000; ++i) {
      // Holds its own pointer for the check below. It is null until SetStateManager has run, which
      // may be after some of these rounds.
      StatePtr s = stateManager();
      if (s) {
        ASSERT_EQ(s->GetClientVersion(), "4.0.4");
      }
    }
  });
  SetStateManager(sm);
  reader.join();
  EXPECT_EQ(stateManager().get(), sm.get());
  // Without a controller the setters only store.
  sm->SetConnStatus("connecting");
  EXPECT_EQ(stateManager()->GetConnStatus(), "connecting");
  // Clears the process-wide state so that it does not carry over into other tests.
  SetStateManager(nullptr);
  EXPECT_EQ(stateManager(), nullptr);
}

}  // namespace
}  // namespace quobel::state

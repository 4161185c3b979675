// The timing and the status texts of a connection run, recorded as the run
// sets them: failed dials are retried after the reconnect interval with the
// status "connecting", and a dropped control connection is dialled again
// after the pause, through "reconnecting". Intervals are short ones passed
// in; only lower bounds of time are checked.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "config/config.h"
#include "config/config_for_test.h"
#include "state/state_manager.h"
#include "support/test_certs.h"
#include "support/test_server.h"
#include "tunnel/application.h"
#include "util/broadcast.h"

namespace quobel::integration {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Records every connection status at the moment it is set: the setter
// publishes on its own thread before it returns.
class StatusRecorder final : public state::IController {
 public:
  std::string GetToolboxAddr() override { return {}; }
  void Go(std::function<void()> fn) override { std::thread(std::move(fn)).detach(); }
  void Shutdown(const std::string&) override {}
  state::StatePtr State() override { return nullptr; }
  void Update(state::StatePtr s) override {
    const std::string status = s->GetConnStatus();
    std::lock_guard lk(mu_);
    if (statuses_.empty() || statuses_.back() != status) statuses_.push_back(status);
  }
  state::StateHub& Updates() override { return hub_; }

  std::vector<std::string> Statuses() {
    std::lock_guard lk(mu_);
    return statuses_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> statuses_;  // guarded by mu_
  state::StateHub hub_;
};

// Whether `want` appears in `got` in this order, other entries between.
bool InOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::size_t i = 0;
  for (const auto& s : got) {
    if (i < want.size() && s == want[i]) ++i;
  }
  return i == want.size();
}

class ConnectionRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quobel-run-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);  // the client id file goes here
    state::SetStateManager(stateM_);
  }
  void TearDown() override {
    if (app_) app_->Stop();
    if (run_.joinable()) run_.join();
    if (server_) server_->server().Stop();
    state::SetStateManager(nullptr);
    config::ResetConfigForTest();
    std::filesystem::current_path(oldCwd_);
    std::filesystem::remove_all(dir_);
  }

  void StartRun(const std::string& serverAddr, tunnel::Timing timing) {
    const auto& certs = quobel::testing::GetTestCerts();
    config::ResetConfigForTest();
    config::ClientConfig cfg;
    cfg.ServerAddr = serverAddr;
    cfg.AuthToken = "token-1";
    cfg.LogTo = "stdout";
    cfg.LogLevel = "info";
    cfg.TlsCertFile = certs.clientCert.string();
    cfg.TlsKeyFile = certs.clientKey.string();
    cfg.TlsCaFile = certs.ca.string();
    const auto path = (dir_ / "quobel.conf").string();
    ASSERT_TRUE(config::SaveConfig(cfg, path));
    ASSERT_FALSE(config::LoadConfig(path).err);
    app_ = std::make_shared<tunnel::Application>(timing);
    run_ = std::thread([this] { app_->Run(); });
  }

  static tunnel::Timing ShortTiming() {
    tunnel::Timing t;
    t.reconnectInterval = 300ms;
    t.connErrorPause = 300ms;
    t.heartbeatInterval = 1h;
    t.inactivityLimit = 1h;
    t.probeTimeout = 5s;
    return t;
  }

  std::filesystem::path dir_;
  std::filesystem::path oldCwd_;
  StatusRecorder recorder_;
  std::shared_ptr<state::StateManager> stateM_ = state::NewStatManager(state::Version, &recorder_);
  std::unique_ptr<quobel::testing::TestServer> server_;
  std::shared_ptr<tunnel::Application> app_;
  std::thread run_;
};

// A listener that takes each connection and closes it at once: the probe
// succeeds, every TLS dial after it fails.
TEST_F(ConnectionRunTest, FailedDialsAreRetriedAfterTheReconnectInterval) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  const auto timing = ShortTiming();
  std::vector<Clock::time_point> accepted;  // the probe, then three dials
  StartRun("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), timing);
  while (accepted.size() < 4) {
    asio::ip::tcp::socket s(io);
    acceptor.accept(s);
    accepted.push_back(Clock::now());
  }
  acceptor.close();
  for (std::size_t i = 2; i < accepted.size(); ++i) {
    EXPECT_GE(accepted[i] - accepted[i - 1], timing.reconnectInterval) << "dial " << i;
  }
  const auto statuses = recorder_.Statuses();
  EXPECT_EQ(statuses, std::vector<std::string>{"connecting"})
      << "every attempt is \"connecting\", nothing else";
}

TEST_F(ConnectionRunTest, ADroppedControlConnectionIsDialledAgainAfterThePause) {
  tunnel_server::AccountConfig account;
  account.Token = "token-1";
  account.Tunnels = {quobel::testing::MakeTunnel("TCP", 9)};
  auto s = quobel::testing::TestServer::Start(quobel::testing::MakeTestServerConfig({account}));
  ASSERT_TRUE(s) << s.error().message();
  server_ = std::move(*s);
  const auto timing = ShortTiming();
  StartRun(server_->ServerAddr(), timing);
  ASSERT_TRUE(Eventually([&] { return stateM_->GetConnStatus() == "online"; }));

  const auto dropped = Clock::now();
  server_->server().DropAll();
  ASSERT_TRUE(Eventually([&] { return server_->server().Stats().ControlConnections == 2; }));
  EXPECT_GE(Clock::now() - dropped, timing.connErrorPause) << "dialled again before the pause";
  ASSERT_TRUE(Eventually([&] {
    return InOrder(recorder_.Statuses(), {"online", "reconnecting", "connecting", "online"});
  })) << "statuses: "
      << ::testing::PrintToString(recorder_.Statuses());
}

}  // namespace
}  // namespace quobel::integration

// The server connection's own timing and registration: the heartbeat's
// KEEPALIVE and its inactivity close, the pause after the connection ends,
// the "online" status of an AUTH, and the probe's connect time-out. Intervals
// are short ones passed in; only lower bounds of time are checked.

#include "tunnel/proxy_message_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>

#include "config/config.h"
#include "config/config_for_test.h"
#include "state/state_manager.h"
#include "support/log_capture.h"
#include "tunnel/tls.h"
#include "tunnel_test_support.h"

namespace quobel::tunnel {
namespace {

using namespace std::chrono_literals;
using quobel::testing::ScopedLogCapture;
using testing::Eventually;
using testing::TcpPair;

// A server connection's handler bound as the dialler binds it, with its
// heartbeat started and its read loop running.
class ServerConnTest : public ::testing::Test {
 protected:
  void Start(Timing timing, std::string clientKey = "") {
    mh_ = std::make_shared<ProxyMessageHandler>(nullptr, handler_, std::move(clientKey), timing);
    handler_->Bind(pair_.conn, mh_);
    mh_->startHeartbeat();
    listening_ =
        asio::co_spawn(handler_->strand(), handler_->Listen(pair_.conn, mh_), asio::use_future);
  }
  // The next n bytes from the peer, unless the connection ends or they do
  // not come within a while.
  std::optional<proto::Bytes> Receive(std::size_t n) {
    pair_.peer.non_blocking(true);
    proto::Bytes got(n);
    std::size_t have = 0;
    bool failed = false;
    Eventually([&] {
      std::error_code ec;
      have += pair_.peer.read_some(asio::buffer(got.data() + have, n - have), ec);
      failed = ec && ec != asio::error::would_block;
      return failed || have == n;
    });
    if (failed || have < n) return std::nullopt;
    return got;
  }
  // Whether the peer reads end of stream, and nothing before it, within a
  // while.
  bool PeerSeesTheEnd() {
    pair_.peer.non_blocking(true);
    std::uint8_t byte;
    bool ended = false;
    Eventually([&] {
      std::error_code ec;
      pair_.peer.read_some(asio::buffer(&byte, 1), ec);
      ended = ec == asio::error::eof || ec == asio::error::connection_reset;
      return ec != asio::error::would_block;
    });
    return ended;
  }

  Runtime runtime_{2};
  ConnHandlerPtr handler_ = std::make_shared<ConnHandler>(runtime_.executor());
  TcpPair pair_{handler_->strand()};
  std::shared_ptr<ProxyMessageHandler> mh_;
  std::future<void> listening_;
};

TEST_F(ServerConnTest, TheHeartbeatWritesTheKeepaliveFrameAgainAndAgain) {
  Timing t;
  t.heartbeatInterval = 20ms;
  t.inactivityLimit = 1h;
  Start(t);
  // The frame of the wire format: total length 148, type 6, serial type 2,
  // meta length 136, the empty meta, no data.
  const std::string meta =
      R"({"clientKey":"","clientId":"","connection":false,"channelId":"","serverId":"",)"
      R"("remoteConfigList":null,"remoteResult":null,"remoteIp":""})";
  proto::Bytes want{0, 0, 0, 148, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 136};
  want.insert(want.end(), meta.begin(), meta.end());
  ASSERT_EQ(want.size(), 152u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Receive(152), want) << "KEEPALIVE " << i;
  EXPECT_TRUE(handler_->IsActive());
}

TEST_F(ServerConnTest, AConnectionInactiveForTheLimitIsClosedByTheHeartbeat) {
  ScopedLogCapture logs;
  Timing t;
  t.heartbeatInterval = 20ms;
  t.inactivityLimit = 0ms;  // reached at the first check
  t.connErrorPause = 0ms;
  Start(t);
  EXPECT_TRUE(PeerSeesTheEnd()) << "the connection is still open";
  ASSERT_EQ(listening_.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(handler_->IsActive());
  EXPECT_EQ(logs->Count("proxy connection timeout: &{ReadTime:"), 1u);
}

TEST_F(ServerConnTest, TheEndOfTheConnectionIsFollowedByThePause) {
  Timing t;
  t.connErrorPause = 300ms;
  Start(t);
  ASSERT_TRUE(Eventually([&] { return handler_->IsActive(); }));
  const auto closed = std::chrono::steady_clock::now();
  pair_.peer.close();
  ASSERT_EQ(listening_.wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - closed, t.connErrorPause)
      << "the read loop returned before the pause";
  EXPECT_EQ(handler_->messageHandler(), nullptr);
}

// AUTH on the control connection: "online" and the tunnel list only when the
// server accepted the token and sent at least one tunnel.
struct AuthCase {
  const char* name;
  std::optional<std::vector<proto::RemoteConfig>> tunnels;
  bool online;
};

const AuthCase kAuthCases[] = {
    {"WithoutATunnelList", std::nullopt, false},
    {"WithAnEmptyTunnelList", std::vector<proto::RemoteConfig>{}, false},
    {"WithOneTunnel",
     std::vector<proto::RemoteConfig>{{7000, 22, "127.0.0.1", "ssh", "TCP", "", ""}}, true},
};

void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

class AuthTest : public ServerConnTest, public ::testing::WithParamInterface<AuthCase> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quobel-auth-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    config::ResetConfigForTest();
    config::ClientConfig cfg;
    cfg.ServerAddr = "tunnel.example:7443";
    ASSERT_TRUE(config::SaveConfig(cfg, (dir_ / "quobel.conf").string()));
    ASSERT_FALSE(config::LoadConfig((dir_ / "quobel.conf").string()).err);
    state::SetStateManager(stateM_);
    // The REGISTER of a control connection writes the client id file here.
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(oldCwd_);
    state::SetStateManager(nullptr);
    config::ResetConfigForTest();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::filesystem::path oldCwd_;
  std::shared_ptr<state::StateManager> stateM_ = state::NewStatManager(state::Version, nullptr);
};

TEST_P(AuthTest, SetsOnlineOnlyWithTunnels) {
  Start(Timing{}, "secret");
  const std::vector<entity::Tunnel> before{{"old.example:1", "TCP", "127.0.0.1:1"}};
  stateM_->SetTunnels(before);
  stateM_->SetConnStatus("connecting");

  proto::Message auth;
  auth.Type = proto::Message_AUTH;
  auth.Meta.Connection = true;
  auth.Meta.RemoteConfigList = GetParam().tunnels;
  Incoming in(std::move(auth));
  asio::co_spawn(handler_->strand(), mh_->MessageReceived(handler_, in), asio::use_future).get();

  if (GetParam().online) {
    EXPECT_EQ(stateM_->GetConnStatus(), "online");
    EXPECT_EQ(stateM_->GetTunnels(),
              (std::vector<entity::Tunnel>{{"tunnel.example:7000", "TCP", "127.0.0.1:22"}}));
  } else {
    EXPECT_EQ(stateM_->GetConnStatus(), "connecting");
    EXPECT_EQ(stateM_->GetTunnels(), before);
  }
  EXPECT_TRUE(handler_->IsActive());
}

INSTANTIATE_TEST_SUITE_P(Auth, AuthTest, ::testing::ValuesIn(kAuthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connect neither succeeds nor fails until the dialler gives up.
TEST(ProbeTest, GivesUpAfterItsTimeOutOnAListenerThatNeverAccepts) {
  Runtime runtime(2);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor.open(loopback.protocol());
  acceptor.bind(loopback);
  acceptor.listen(0);
  asio::ip::tcp::socket queued(io);
  queued.connect(acceptor.local_endpoint());
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());

  const auto timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto ex = runtime.executor();
  auto probe = asio::co_spawn(ex, Dial(ex, addr, "ctrl", nullptr, timeout), asio::use_future);
  ASSERT_EQ(probe.wait_for(10s), std::future_status::ready) << "the probe did not give up";
  EXPECT_GE(std::chrono::steady_clock::now() - start, timeout);
  auto result = probe.get();
  ASSERT_FALSE(result) << "the probe connected to a full accept queue";
  EXPECT_NE(result.error().message().find("i/o timeout"), std::string::npos)
      << result.error().message();
}

}  // namespace
}  // namespace quobel::tunnel

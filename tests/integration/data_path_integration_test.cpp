// The data path of the whole client against the project's tunnel server:
// visitors one after another on one pooled proxy connection (each with a meta
// of its own after the previous one's was cached), the request capture while
// later bytes reuse the read buffers, and the traffic lines of it all.

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "inspect/request_buffer.h"
#include "support/log_capture.h"
#include "support/random_bytes.h"
#include "tunnel/pool.h"
#include "tunnel/traffic_log.h"

namespace quobel::integration {
namespace {

using testing::HttpResponder;
using testing::MakeTunnel;
using testing::RandomBytes;
using testing::TcpEchoServer;
using testing::TestPeer;

class DataPathTest : public ClientFixture {
 protected:
  TcpEchoServer echo_;
  HttpResponder web_;
  testing::ScopedLogCapture logs_;

  void TearDown() override {
    ClientFixture::TearDown();
    tunnel::TrafficLog::Get().Flush();
  }

  // Tunnel 0: TCP to the echo service; tunnel 1: HTTP web.test.
  void Start() {
    tunnel_server::AccountConfig account;
    account.Token = "token-1";
    account.Tunnels = {MakeTunnel("TCP", echo_.Port()),
                       MakeTunnel("HTTP", web_.Port(), "web.test")};
    StartServer({account});
    StartClient("token-1");
    ASSERT_TRUE(WaitStatus("online")) << "status " << Status();
  }
  std::uint16_t Port(std::size_t tunnel) { return server_->server().TunnelPort(0, tunnel); }

  // Sums the sizes of the DATA and STREAM_DATA traffic lines of the echo tunnel.
  std::size_t EchoTrafficBytes() {
    tunnel::TrafficLog::Get().Flush();
    const std::regex line("\\[TCP tunnel (DATA|STREAM_DATA)\\][^\\n]*->127\\.0\\.0\\.1:" +
                          std::to_string(echo_.Port()) +
                          " <<<< msg from remoteIP:[^ ]+ \\(size=(\\d+)\\)\\n");
    const std::string text = logs_->Text();
    std::size_t sum = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      sum += std::stoul((*it)[2].str());
    }
    return sum;
  }
};

TEST_F(DataPathTest, VisitorsTakingTurnsOnOnePooledProxyConnectionEachGetTheirOwnBytes) {
  Start();
  std::size_t total = 0;
  unsigned seed = 1;
  for (std::size_t n : {std::size_t{70000}, std::size_t{1}, std::size_t{300000}, std::size_t{65536},
                        std::size_t{5}, std::size_t{1} << 20}) {
    SCOPED_TRACE(n);
    const std::string payload = RandomBytes(n, seed++);
    auto peer = TestPeer::ConnectTcp(Port(0));
    ASSERT_TRUE(peer) << peer.error().message();
    auto writer = std::async(std::launch::async, [&] { return (*peer)->Write(payload); });
    auto echo = (*peer)->ReadExactly(payload.size(), 10s);
    ASSERT_TRUE(writer.get());
    ASSERT_TRUE(echo) << echo.error().message();
    EXPECT_TRUE(*echo == payload) << "the visitor's echo differs";
    (*peer)->Close();
    total += n;
    // The next visitor takes the same proxy connection once the server has
    // answered this one's end.
    ASSERT_TRUE(Eventually([&] { return app_->pool()->IdleCount() == 1; }));
  }
  EXPECT_EQ(server_->server().Stats().ProxyConnections, 1u);
  // One traffic line per read from the local service: together they count
  // every byte the echo sent back.
  EXPECT_TRUE(Eventually([&] { return EchoTrafficBytes() == total; }))
      << EchoTrafficBytes() << " of " << total << " bytes in traffic lines";
}

TEST_F(DataPathTest, ACapturedRequestStaysAsItCameWhileLaterRequestsFlowThroughTheSameBuffers) {
  Start();
  auto& captured = inspect::globalRequestBuffer();
  captured.Clear();
  auto peer = TestPeer::ConnectTcp(server_->server().HttpPort());
  ASSERT_TRUE(peer) << peer.error().message();
  const std::string first = "GET /kept?x=1 HTTP/1.1\r\nHost: web.test\r\nX-Mark: first\r\n\r\n";
  ASSERT_TRUE((*peer)->Write(first));
  ASSERT_TRUE((*peer)->ReadUntil("hello from the local service\n"));
  for (int i = 0; i < 4; ++i) {
    const std::string body = RandomBytes(200000, 50 + i);
    ASSERT_TRUE((*peer)->Write("POST /later HTTP/1.1\r\nHost: web.test\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE((*peer)->ReadUntil("hello from the local service\n")) << "request " << i;
  }
  ASSERT_TRUE(web_.WaitRequests(5, 5s));
  const auto all = captured.GetAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].RawRequest.view(), first);
  EXPECT_EQ(all[0].URL, "/kept?x=1");
  captured.Clear();
}

}  // namespace
}  // namespace quobel::integration

/*
 * Drives the client end to end: a visitor connects to a public port of the in-process server, its
 * bytes cross a proxy connection to a local service, and the answer comes back the same way. Most
 * tests begin with StartAll, which registers five tunnels and waits for "online"; those that need
 * a bad port, token or certificate set up their own account. The request buffer and the IP
 * blacklist are global to the process, so the tests using them clear the buffer first or remove
 * their rule afterwards. Work on other threads is awaited by polling counters and status.
 */
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <future>

#include "client_fixture.h"
#include "inspect/blacklist.h"
#include "inspect/request_buffer.h"
#include "support/random_bytes.h"
#include "tunnel/pool.h"

namespace quobel::integration {
namespace {

using testing::HttpResponder;
using testing::MakeTunnel;
using testing::RandomBytes;
using testing::TcpEchoServer;
using testing::TestPeer;
using testing::UdpEchoServer;
using testing::UdpPeer;

std::array<unsigned char, SHA256_DIGEST_LENGTH> Sha256(const std::string& s) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

// Writes the payload through the tunnel and reads the echo back, hashing both
// ends. The read's bound only guards against a hang: forty of these at once
// under ThreadSanitizer on a busy machine take more than 10 s.
void EchoThrough(std::uint16_t port, const std::string& payload) {
  auto peer = TestPeer::ConnectTcp(port);
  ASSERT_TRUE(peer) << peer.error().message();
  // Writing runs beside reading because the echo starts before the payload is fully sent. Written
  // first and read later, a payload of megabytes could fill the socket buffers in both directions
  // and stall.
  auto writer = std::async(std::launch::async, [&] { return (*peer)->Write(payload); });
  auto echo = (*peer)->ReadExactly(payload.size(), 60s);
  ASSERT_TRUE(writer.get());
  ASSERT_TRUE(echo) << echo.error().message() << " after " << payload.size() << " bytes";
  // Comparing digests keeps a mismatch from dumping megabytes of payload into the test output.
  EXPECT_EQ(Sha256(*echo), Sha256(payload)) << "payload of " << payload.size() << " bytes";
}

class TunnelTest : public ClientFixture {
 protected:
  // The local services the tunnels lead to. As members they outlive TearDown, which stops the
  // client and the server first.
  TcpEchoServer echo_;
  UdpEchoServer udpEcho_;
  HttpResponder web_;

  // Account 0: TCP echo, UDP echo, HTTP web.test, HTTPS secure.test, and a
  // TCP tunnel with a domain.
  void StartAll() {
    tunnel_server::AccountConfig account;
    account.Token = "token-1";
    // The position in this list is the index that Port() takes and the index in GetTunnels(): 0 is
    // plain TCP, 4 is the TCP tunnel with a domain.
    account.Tunnels = {MakeTunnel("TCP", echo_.Port()), MakeTunnel("UDP", udpEcho_.Port()),
                       MakeTunnel("HTTP", web_.Port(), "web.test"),
                       MakeTunnel("HTTPS", web_.Port(), "secure.test"),
                       MakeTunnel("TCP", echo_.Port(), "tcp.test")};
    StartServer({account});
    StartClient("token-1");
    ASSERT_TRUE(WaitStatus("online")) << "status " << Status();
  }
  std::uint16_t Port(std::size_t tunnel) { return server_->server().TunnelPort(0, tunnel); }
};

TEST_F(TunnelTest, RegistersAndListsTheTunnels) {
  StartAll();
  const auto tunnels = stateM_->GetTunnels();
  ASSERT_EQ(tunnels.size(), 5u);
  const std::string local = "127.0.0.1:";
  EXPECT_EQ(tunnels[0], (entity::Tunnel{"127.0.0.1:" + std::to_string(Port(0)), "TCP",
                                        local + std::to_string(echo_.Port())}));
  EXPECT_EQ(tunnels[1].Protocol, "UDP");
  EXPECT_EQ(tunnels[2].PublicUrl, "web.test") << "HTTP with a domain: the bare domain";
  EXPECT_EQ(tunnels[3].PublicUrl, "secure.test");
  // A TCP tunnel keeps its port after the domain, unlike the HTTP and HTTPS entries above.
  EXPECT_EQ(tunnels[4].PublicUrl, "tcp.test:" + std::to_string(Port(4)));
}

TEST_F(TunnelTest, TcpPayloadsAcrossTheFrameBoundariesArriveByteExact) {
  StartAll();
  // One byte below, at and above 65536, then at and above 262144, with a single byte and 3145728
  // bytes as the extremes. The size doubles as the seed, so a failing case repeats with the same
  // data.
  for (std::size_t n : {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                        std::size_t{262144}, std::size_t{262145}, std::size_t{3} << 20}) {
    SCOPED_TRACE(n);
    EchoThrough(Port(0), RandomBytes(n, static_cast<unsigned>(n)));
  }
}

TEST_F(TunnelTest, ManyVisitorsAtOnceEachGetTheirOwnBytes) {
  StartAll();
  std::vector<std::future<void>> visitors;
  for (unsigned i = 0; i < 40; ++i) {
    visitors.push_back(std::async(std::launch::async, [this, i] {
      // Length and seed both differ per visitor, from 100000 bytes for i = 0 to 138883 for i = 39,
      // so bytes delivered to the wrong visitor show up as a wrong digest or a read that never
      // completes.
      EchoThrough(Port(0), RandomBytes(100'000 + i * 997, i));
    }));
  }
  for (auto& v : visitors) v.get();
}

TEST_F(TunnelTest, UdpDatagramsMakeTheRoundTrip) {
  StartAll();
  auto peer = UdpPeer::Open(Port(1));
  ASSERT_TRUE(peer);
  // Each reply is awaited before the next datagram goes out, so the test doesn't depend on UDP
  // keeping order.
  for (const std::string& d :
       std::vector<std::string>{"ping", "a longer datagram", std::string(1200, 'u')}) {
    ASSERT_TRUE((*peer)->Send(d));
    auto back = (*peer)->Receive(5s);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, d);
  }
}

TEST_F(TunnelTest, TheSecondVisitorReusesThePooledProxyConnection) {
  StartAll();
  EchoThrough(Port(0), "first");
  // The proxy connection goes back to the pool once the server answered the
  // end of the first visitor.
  ASSERT_TRUE(Eventually([&] { return app_->pool()->IdleCount() == 1; }));
  EchoThrough(Port(0), "second");
  // Still one after two visitors: the second caused no new dial.
  EXPECT_EQ(server_->server().Stats().ProxyConnections, 1u);
}

// Every context that looks a name up keeps a thread (stack and heap) for it.
// A visitor's task runs on the loop of the pooled connection it expects; when
// that one has closed meanwhile, the dial comes from there.
TEST_F(TunnelTest, ProxyDialsFromEveryLoopLookTheServerUpOnOneLoop) {
  StartAll();
  tunnel::Runtime& runtime = app_->runtime();
  std::vector<tunnel::Executor> loops;
  // Asks once per loop and expects a different loop each time. Were the resolving loop handed out
  // twice, the count below would be 2 instead of 1.
  for (std::size_t i = 0; i < runtime.size(); ++i) loops.push_back(runtime.executor());
  auto looksUp = [](const tunnel::Executor& loop) {
    // has_service only asks whether the context already holds a resolver; use_service would create
    // one and so spoil the measurement.
    return asio::has_service<asio::detail::resolver_service<asio::ip::tcp>>(
        asio::query(loop, asio::execution::context));
  };
  // The control connection's loop has looked the server up.
  ASSERT_EQ(std::count_if(loops.begin(), loops.end(), looksUp), 1);
  const auto other = std::find_if_not(loops.begin(), loops.end(), looksUp);
  ASSERT_NE(other, loops.end()) << "one loop only";
  // A pooled connection on another loop whose server side has gone.
  auto gone = std::make_shared<tunnel::ConnHandler>(*other);
  app_->pool()->Return(gone);

  EchoThrough(Port(0), "dialled from the other loop");
  EXPECT_EQ(server_->server().Stats().ProxyConnections, 1u);
  // The dial started from the other loop, yet no second resolver appeared.
  EXPECT_EQ(std::count_if(loops.begin(), loops.end(), looksUp), 1);
}

TEST_F(TunnelTest, AnHttpVisitorIsCapturedOncePerConnection) {
  StartAll();
  // Drops what earlier tests in this process captured, so that the size check below counts this
  // connection only.
  inspect::globalRequestBuffer().Clear();
  auto peer = TestPeer::ConnectTcp(server_->server().HttpPort());
  ASSERT_TRUE(peer);
  const std::string request = "GET /first?x=1 HTTP/1.1\r\nHost: web.test\r\n\r\n";
  ASSERT_TRUE((*peer)->Write(request));
  ASSERT_TRUE((*peer)->ReadUntil("hello from the local service\n"));
  // Sent on the same connection; it is answered but must not add a second entry.
  ASSERT_TRUE((*peer)->Write("GET /second HTTP/1.1\r\nHost: web.test\r\n\r\n"));
  ASSERT_TRUE((*peer)->ReadUntil("hello from the local service\n"));

  const auto captured = inspect::globalRequestBuffer().GetAll();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].Method, "GET");
  EXPECT_EQ(captured[0].URL, "/first?x=1");
  // The captured URL carries the public port, while the tunnel list shows the bare domain for the
  // same tunnel.
  EXPECT_EQ(captured[0].Tunnel.PublicUrl, "web.test:" + std::to_string(Port(2)));
  EXPECT_EQ(captured[0].RawRequest.view(), request);
}

TEST_F(TunnelTest, AnHttpsVisitorReachesTheLocalServiceAsPlainHttp) {
  StartAll();
  auto peer =
      TestPeer::ConnectTls(server_->server().HttpsPort(), testing::GetTestCerts().ca, "localhost");
  ASSERT_TRUE(peer) << peer.error().message();
  ASSERT_TRUE((*peer)->Write("GET /s HTTP/1.1\r\nHost: secure.test\r\n\r\n"));
  ASSERT_TRUE((*peer)->ReadUntil("hello from the local service\n"));
  // Wait for the request to be recorded before indexing Requests()[0], which would otherwise be
  // out of range. Finding the request line as readable text shows that TLS ended before the local
  // service.
  ASSERT_TRUE(web_.WaitRequests(1, 5s));
  EXPECT_NE(web_.Requests()[0].find("GET /s HTTP/1.1"), std::string::npos);
}

TEST_F(TunnelTest, ABlacklistedVisitorIsRefusedBeforeTheLocalServiceIsOpened) {
  StartAll();
  auto& bl = inspect::GetIPBlacklist();
  auto id = bl.Add("127.0.0.0/8", "loopback");
  ASSERT_TRUE(id);
  const int before = echo_.Connections();
  // Hits may remain from other tests, so only the increase of one is checked.
  const auto hitsBefore = bl.RecentHits(1, 200).Total;
  auto peer = TestPeer::ConnectTcp(Port(0));
  // The connect itself succeeds because the server accepts the visitor; the client's refusal shows
  // only as the close that follows.
  ASSERT_TRUE(peer);
  (void)(*peer)->Write("hi");
  EXPECT_TRUE((*peer)->WaitClosed(5s));
  EXPECT_EQ(echo_.Connections(), before);
  EXPECT_EQ(bl.RecentHits(1, 200).Total, hitsBefore + 1);
  // The list outlives this test, and a rule left behind would shut out later loopback visitors.
  bl.Remove(*id);
}

TEST_F(TunnelTest, ARuleAddedMidVisitCutsTheVisitorAtItsNextData) {
  StartAll();
  auto peer = TestPeer::ConnectTcp(Port(0));
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->Write("before"));
  // Reading the six echoed bytes proves the visit passed the check and is under way before the
  // rule exists.
  ASSERT_TRUE((*peer)->ReadExactly(6));
  auto& bl = inspect::GetIPBlacklist();
  auto id = bl.Add("127.0.0.1", "");
  ASSERT_TRUE(id);
  (void)(*peer)->Write("after");
  EXPECT_TRUE((*peer)->WaitClosed(5s));
  // The next visitor has the same loopback address, so the rule must go first.
  bl.Remove(*id);
  // The tunnel keeps serving other visitors.
  EchoThrough(Port(0), "next visitor");
}

TEST_F(TunnelTest, AnUnreachableLocalServiceGivesTheHttpVisitorA502) {
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t closedPort;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    closedPort = a.local_endpoint().port();
  }
  tunnel_server::AccountConfig account;
  account.Token = "token-1";
  account.Tunnels = {MakeTunnel("HTTP", closedPort, "down.test")};
  StartServer({account});
  StartClient("token-1");
  ASSERT_TRUE(WaitStatus("online"));
  auto peer = TestPeer::ConnectTcp(server_->server().HttpPort());
  ASSERT_TRUE(peer);
  ASSERT_TRUE((*peer)->Write("GET / HTTP/1.1\r\nHost: down.test\r\n\r\n"));
  // Returns a full answer only if the connection is closed after the 502.
  auto answer = (*peer)->ReadToEnd(5s);
  ASSERT_TRUE(answer) << answer.error().message();
  // rfind with position 0 tests for a prefix: it yields 0 only if the answer starts with this
  // text.
  EXPECT_EQ(answer->rfind("HTTP/1.1 502", 0), 0u) << *answer;
}

TEST_F(TunnelTest, ADroppedConnectionIsRedialledAndComesBackOnline) {
  StartAll();
  server_->server().DropAll();
  // The counter is a running total, so the redial takes it from 1 to 2. It is awaited before the
  // status, which could still read "online" from before the drop.
  ASSERT_TRUE(Eventually([&] { return server_->server().Stats().ControlConnections == 2; }));
  ASSERT_TRUE(WaitStatus("online"));
  EchoThrough(Port(0), "after the drop");
}

TEST_F(TunnelTest, ServerCloseEndsTheServiceWithoutReconnecting) {
  StartAll();
  server_->server().ServerClose("account suspended");
  ASSERT_TRUE(WaitStatus("server_closed"));
  EXPECT_TRUE(Eventually([&] { return !app_->running(); }));
  EXPECT_EQ(server_->server().Stats().ControlConnections, 1u);
  // Checked again once the run is over: its end must not replace this status with "disconnected".
  EXPECT_EQ(Status(), "server_closed");
}

TEST_F(TunnelTest, ARefusedTokenShutsTheProgramDownWithTheServersText) {
  tunnel_server::AccountConfig account;
  account.Token = "token-1";
  account.Tunnels = {MakeTunnel("TCP", echo_.Port())};
  StartServer({account});
  StartClient("not-the-token");
  // Printed() may be read only after the loop has ended, since the loop's thread writes that
  // stream.
  ASSERT_TRUE(Eventually([&] { return LoopEnded(); }));
  EXPECT_EQ(Status(), "disconnected");
  EXPECT_FALSE(Printed().empty());
  EXPECT_EQ(Printed().back(), '\n');
  // A lone newline would pass the two checks above; this one demands actual text.
  EXPECT_NE(Printed().find_first_not_of('\n'), std::string::npos) << "the server's refusal text";
}

TEST_F(TunnelTest, DisconnectEndsTheRunAndAFreshRunComesBackOnline) {
  StartAll();
  app_->Run();  // a second run while one is under way returns at once
  EXPECT_TRUE(app_->running());
  app_->Disconnect();
  // Checked without polling: Disconnect must not return before the run is over.
  EXPECT_FALSE(app_->running());
  EXPECT_EQ(Status(), "disconnected");
  EXPECT_TRUE(stateM_->GetTunnels().empty());

  std::thread again([this] { app_->Run(); });
  EXPECT_TRUE(WaitStatus("online"));
  EchoThrough(Port(0), "after reconnecting");
  // Run blocks its thread until the run ends, so Stop has to precede the join. TearDown calls Stop
  // once more on the same application.
  app_->Stop();
  again.join();
}

// Uses the plain fixture, with no server at all; the explicit address keeps StartClient from
// asking server_ for one.
TEST_F(ClientFixture, AServerThatCannotBeReachedEndsTheRunAfterTheProbe) {
  std::uint16_t closedPort;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    closedPort = a.local_endpoint().port();
  }
  StartClient("token-1", "127.0.0.1:" + std::to_string(closedPort));
  ASSERT_TRUE(Eventually([&] { return Status() == "disconnected" && !app_->running(); }));
}

struct BadServerCase {
  const char* name;
  // Pointers to members rather than paths, so the case table can be built at registration without
  // calling GetTestCerts(); the test body resolves them.
  std::filesystem::path testing::TestCerts::*chain;
  std::filesystem::path testing::TestCerts::*key;
};

class BadServerCertTest : public ClientFixture,
                          public ::testing::WithParamInterface<BadServerCase> {};

TEST_P(BadServerCertTest, IsNeverTrustedAndRetried) {
  const auto& certs = testing::GetTestCerts();
  tunnel_server::AccountConfig account;
  account.Token = "token-1";
  auto cfg = testing::MakeTestServerConfig({account});
  // Chain and key come from the same case because the server needs a matching pair.
  cfg.CertFile = (certs.*(GetParam().chain)).string();
  cfg.KeyFile = (certs.*(GetParam().key)).string();
  StartServer(cfg);
  StartClient("token-1");
  // Two refused handshakes show the dial is retried; the status stays
  // "connecting" throughout.
  ASSERT_TRUE(Eventually([&] { return server_->server().Stats().HandshakeFailures >= 3; }));
  EXPECT_EQ(Status(), "connecting");
  // The token is valid, so only the certificate can have kept the client from opening a control
  // connection.
  EXPECT_EQ(server_->server().Stats().ControlConnections, 0u);
}

// The last argument turns each case's name into the test's suffix, such as "/OtherCa". GoogleTest
// requires these to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Certificates, BadServerCertTest,
    ::testing::Values(BadServerCase{"OtherCa", &testing::TestCerts::otherServerCert,
                                    &testing::TestCerts::otherServerKey},
                      BadServerCase{"WrongHost", &testing::TestCerts::wrongHostChain,
                                    &testing::TestCerts::wrongHostKey}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quobel::integration

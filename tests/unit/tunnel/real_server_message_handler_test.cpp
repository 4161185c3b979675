/*
 * Plays the far ends of the local, proxy and control connections over TCP pairs and checks which
 * frames a visit produces. A test calls WithProxy to build the pool, then usually StartLocal,
 * which runs the handler under test on the local connection. Bytes from the local peer come out as
 * frames at the proxy peer; with no proxy connection to be had, or on a refusal, the control peer
 * gets the answer.
 */
#include "tunnel/real_server_message_handler.h"

#include <gtest/gtest.h>

#include "tunnel/proxy_message_handler.h"
#include "tunnel_test_support.h"

namespace quobel::tunnel {
namespace {

using testing::Eventually;
using testing::TcpPair;

// Hands out one prepared proxy connection, or fails when it has none.
class OneConnManager final : public IConnManager {
 public:
  // Not owning: the fixture owns the handler, whose message handler owns the
  // pool, which owns this.
  explicit OneConnManager(const ConnHandlerPtr& conn) : conn_(conn) {}
  awaitable<util::Result<ConnHandlerPtr>> Create(
      std::shared_ptr<ProxyServerConnPoolManager>) override {
    // The exchange empties conn_, so a second Create fails even while the connection lives. A null
    // pointer given to the constructor fails the same way at lock().
    auto conn = std::exchange(conn_, {}).lock();
    if (!conn) co_return util::Fail("dial tcp 127.0.0.1:1: connect: connection refused");
    co_return conn;
  }
  bool IsActive(const ConnHandlerPtr& h) override { return h->IsActive(); }
  void Remove(const ConnHandlerPtr& h) override { h->Remove(); }

 private:
  std::weak_ptr<ConnHandler> conn_;
};

proto::Message_Meta VisitorMeta() {
  proto::Message_Meta meta;
  meta.ChannelId = "ch-1";
  meta.ServerId = "srv";
  meta.RemoteIp = "203.0.113.9";
  meta.RemoteConfigList =
      std::vector<proto::RemoteConfig>{{7000, 8080, "127.0.0.1", "web", "TCP", "", ""}};
  return meta;
}

class RealServerHandlerTest : public ::testing::Test {
 protected:
  // Declared first and so destroyed last, since the connections below use its executor. Each pair
  // follows its handler because its initializer asks that handler for the strand.
  Runtime runtime_{2};
  // The server's side of the control connection and of the proxy connection.
  ConnHandlerPtr control_ = std::make_shared<ConnHandler>(runtime_.executor());
  TcpPair controlPair_{control_->strand()};
  ConnHandlerPtr proxy_ = std::make_shared<ConnHandler>(runtime_.executor());
  TcpPair proxyPair_{proxy_->strand()};
  ConnHandlerPtr local_ = std::make_shared<ConnHandler>(runtime_.executor());
  TcpPair localPair_{local_->strand()};
  std::shared_ptr<ProxyServerConnPoolManager> pool_;

  void SetUp() override {
    control_->Bind(controlPair_.conn,
                   std::make_shared<ProxyMessageHandler>(nullptr, control_, "secret"));
  }

  // Must run before StartLocal, which passes on pool_ as it then is. With false the first Create
  // already fails, though proxy_ itself still listens.
  void WithProxy(bool available) {
    pool_ = std::make_shared<ProxyServerConnPoolManager>(
        10, std::make_shared<OneConnManager>(available ? proxy_ : nullptr));
    pool_->Init();
    auto pmh = std::make_shared<ProxyMessageHandler>(pool_, proxy_, "");
    asio::co_spawn(proxy_->strand(), proxy_->Listen(proxyPair_.conn, pmh), asio::detached);
    // The loop is spawned, not awaited, so wait here until the connection the pool will hand out
    // is active.
    ASSERT_TRUE(Eventually([&] { return proxy_->IsActive(); }));
  }

  // Sends bytes to the local connection and waits until all of them wait in
  // its receive queue, so that its first read takes them at once.
  void SendToLocalBeforeStart(std::size_t n, char fill) {
    localPair_.Send(std::string(n, fill));
    ASSERT_TRUE(Eventually([&] { return localPair_.conn->ReadableBytes() == n; }));
  }

  void StartLocal() {
    auto rsh = std::make_shared<RealServerMessageHandler>(control_, pool_, "secret", VisitorMeta());
    asio::co_spawn(local_->strand(), local_->Listen(localPair_.conn, rsh), asio::detached);
  }

  proto::Message NextProxyFrame() { return proxyPair_.ReceiveFrame(); }
};

TEST_F(RealServerHandlerTest, ReadsAboveSixtyFourKiBAreStreamedOnce) {
  WithProxy(true);
  // 65537 is 64 * 1024 + 1: a single read one byte over the limit, which opens a stream.
  SendToLocalBeforeStart(65537, 'a');
  StartLocal();

  auto connected = NextProxyFrame();
  EXPECT_EQ(connected.Type, proto::Message_CONNECTED);
  EXPECT_EQ(connected.Meta, VisitorMeta());
  EXPECT_EQ(NextProxyFrame().Type, proto::Message_STREAM_START);
  auto streamed = NextProxyFrame();
  EXPECT_EQ(streamed.Type, proto::Message_STREAM_DATA);
  EXPECT_EQ(streamed.Data.size(), 65537u);
  EXPECT_EQ(streamed.Meta, VisitorMeta());

  // Sent only after the large frame has arrived, so these 100 bytes cannot join the first read.
  localPair_.Send(std::string(100, 'b'));
  auto small = NextProxyFrame();
  EXPECT_EQ(small.Type, proto::Message_DATA) << "small reads stay DATA once streaming";
  EXPECT_EQ(small.Data.size(), 100u);

  localPair_.peer.close();
  EXPECT_EQ(NextProxyFrame().Type, proto::Message_STREAM_END);
  EXPECT_EQ(NextProxyFrame().Type, proto::Message_DISCONNECTED);
}

TEST_F(RealServerHandlerTest, ExactlySixtyFourKiBIsOneDataFrameAndTheEndOnlyDisconnects) {
  WithProxy(true);
  // 65536 is not above 64 KiB, so no STREAM_START comes, and the close below brings DISCONNECTED
  // without a STREAM_END.
  SendToLocalBeforeStart(65536, 'a');
  StartLocal();
  EXPECT_EQ(NextProxyFrame().Type, proto::Message_CONNECTED);
  auto data = NextProxyFrame();
  EXPECT_EQ(data.Type, proto::Message_DATA);
  EXPECT_EQ(data.Data.size(), 65536u);
  localPair_.peer.close();
  EXPECT_EQ(NextProxyFrame().Type, proto::Message_DISCONNECTED);
  // Polled, because the frame's arrival at the peer does not show that the link is already
  // cleared.
  EXPECT_TRUE(Eventually([&] { return proxy_->NextConn() == nullptr; }))
      << "the proxy's link is cleared";
}

TEST_F(RealServerHandlerTest, WithoutAProxyTheControlConnectionHearsDisconnected) {
  WithProxy(false);
  localPair_.Send(std::string("GET / HTTP/1.1\r\n\r\n"));
  StartLocal();
  auto m = controlPair_.ReceiveFrame();
  EXPECT_EQ(m.Type, proto::Message_DISCONNECTED);
  EXPECT_EQ(m.Meta.ChannelId, "ch-1");
  // The local connection is closed without anything read from it.
  std::uint8_t byte;
  std::error_code ec;
  localPair_.peer.read_some(asio::buffer(&byte, 1), ec);
  // Closing a TCP socket with unread input, here the request, can send a reset instead of an
  // orderly end, so both count as closed.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

TEST_F(RealServerHandlerTest, RefusalsGoOverTheControlConnectionWithTheVisitorsMeta) {
  WithProxy(true);
  // Called directly with no read loop, so both frames come from these two calls, and in their
  // order.
  RealServerMessageHandler rsh(control_, pool_, "secret", VisitorMeta());
  rsh.IPBlocked();
  rsh.ConnFailed();
  auto blocked = controlPair_.ReceiveFrame();
  EXPECT_EQ(blocked.Type, proto::Message_TYPE_IP_BLOCKED);
  EXPECT_EQ(blocked.Meta.RemoteIp, "203.0.113.9");
  EXPECT_EQ(controlPair_.ReceiveFrame().Type, proto::Message_DISCONNECTED404);
}

}  // namespace
}  // namespace quobel::tunnel

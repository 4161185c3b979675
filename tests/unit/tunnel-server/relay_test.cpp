// Visitors on TCP and UDP tunnels, paired with proxy connections and relayed.

#include <gtest/gtest.h>

#include <thread>

#include "server_test_support.h"
#include "support/test_client.h"

namespace quobel::tunnel_server {
namespace {

using quobel::testing::TestPeer;
using quobel::testing::UdpPeer;

constexpr const char* kToken = "relay-token";

class RelayTest : public ServerTest {
 protected:
  void SetUp() override { StartRelayServer(std::chrono::seconds(10)); }

  void StartRelayServer(std::chrono::milliseconds pairingTimeout) {
    server_.reset();
    StartServer({AccountConfig{kToken,
                               {quobel::testing::MakeTunnel("TCP", 7001, "", "tcp tunnel"),
                                quobel::testing::MakeTunnel("UDP", 7002)}}},
                [&](ServerConfig& c) {
                  c.PairingTimeout = pairingTimeout;
                  c.UdpIdleTimeout = std::chrono::seconds(1);
                });
  }
  std::uint16_t tcpPort() { return server().TunnelPort(0, 0); }
  std::uint16_t udpPort() { return server().TunnelPort(0, 1); }
};

TEST_F(RelayTest, TcpVisitorIsAnnouncedPairedAndRelayedByteExactBothWays) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(tcpPort()));
  // Sent before any proxy connection exists: kept and delivered after the pairing.
  ASSERT_TRUE(visitor->Write("early bytes"));

  QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
  const auto& meta = pairing.connected.Meta;
  EXPECT_FALSE(meta.ChannelId.empty());
  EXPECT_FALSE(meta.ServerId.empty());
  EXPECT_EQ(meta.RemoteIp, "127.0.0.1");
  ASSERT_TRUE(meta.RemoteConfigList.has_value());
  ASSERT_EQ(meta.RemoteConfigList->size(), 1u);
  EXPECT_EQ(meta.RemoteConfigList->front(), server().Tunnels(0)[0]);
  auto& proxy = *pairing.proxy;

  QUOBEL_ASSIGN_OR_FAIL(early, ReadData(proxy, 11));
  EXPECT_EQ(early, "early bytes");

  // Visitor to client, well past every buffer on the way.
  const std::string up = RandomBytes(1300 * 1024 + 7, 1);
  std::thread writer([&] { EXPECT_TRUE(visitor->Write(up)); });
  QUOBEL_ASSIGN_OR_FAIL(received, ReadData(proxy, up.size()));
  writer.join();
  EXPECT_EQ(received.size(), up.size());
  EXPECT_EQ(Sha256Hex(received), Sha256Hex(up));

  // Client to visitor, framed as the client frames its reads: DATA up to 64 KiB,
  // bigger reads as STREAM_DATA between STREAM_START and STREAM_END.
  const std::string down = RandomBytes(1100 * 1024 + 3, 2);
  std::thread sender([&] {
    const std::size_t sizes[] = {65536, 262144, 1000, 200000, 65537};
    std::size_t at = 0;
    EXPECT_TRUE(proxy.Send(proto::Message_STREAM_START, meta));
    for (std::size_t i = 0; at < down.size(); ++i) {
      const std::size_t n = std::min(sizes[i % 5], down.size() - at);
      const auto type = n > 65536 ? proto::Message_STREAM_DATA : proto::Message_DATA;
      EXPECT_TRUE(proxy.Send(type, meta, std::string_view(down).substr(at, n)));
      at += n;
    }
    EXPECT_TRUE(proxy.Send(proto::Message_STREAM_END, meta));
  });
  QUOBEL_ASSIGN_OR_FAIL(back, visitor->ReadExactly(down.size()));
  sender.join();
  EXPECT_EQ(Sha256Hex(back), Sha256Hex(down));

  const ServerStats stats = server().Stats();
  EXPECT_EQ(stats.BytesFromVisitors, up.size() + 11);
  EXPECT_EQ(stats.BytesToVisitors, down.size());
  EXPECT_EQ(stats.Pairings, 1u);
  EXPECT_EQ(stats.ProxyConnections, 1u);
  EXPECT_EQ(stats.ControlConnections, 1u);
}

// A visitor whose proxy connection lives on another thread moves there when
// they pair. Several visitors, each with a new proxy connection, so that some
// of them change threads while bytes are on the way in both directions: the
// visitor's, sent before and during the pairing, and the client's, sent at once.
TEST_F(RelayTest, BytesOnTheWayWhileAVisitorPairsArriveWholeAndInOrder) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  for (std::uint32_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(tcpPort()));
    // More than the server keeps before the pairing: the rest waits in the socket.
    const std::string up = RandomBytes(600 * 1024 + i, 10 + i);
    std::jthread writer([&] { EXPECT_TRUE(visitor->Write(up)); });
    QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
    const std::string down = RandomBytes(100 * 1024 + i, 20 + i);
    const std::string_view downView(down);
    ASSERT_TRUE(pairing.proxy->Send(proto::Message_DATA, pairing.connected.Meta,
                                    downView.substr(0, 65536)));
    ASSERT_TRUE(
        pairing.proxy->Send(proto::Message_DATA, pairing.connected.Meta, downView.substr(65536)));

    QUOBEL_ASSIGN_OR_FAIL(received, ReadData(*pairing.proxy, up.size()));
    writer.join();
    EXPECT_EQ(Sha256Hex(received), Sha256Hex(up));
    QUOBEL_ASSIGN_OR_FAIL(back, visitor->ReadExactly(down.size()));
    EXPECT_EQ(Sha256Hex(back), Sha256Hex(down));
  }
}

// The client's data and its end right behind its CONNECTED, which may reach
// the visitor while it is still changing threads.
TEST_F(RelayTest, ClientEndRightAfterThePairingFlushesAndClosesTheVisitor) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(tcpPort()));
    QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
    const auto& meta = pairing.connected.Meta;
    ASSERT_TRUE(pairing.proxy->Send(proto::Message_DATA, meta, "answer " + std::to_string(i)));
    ASSERT_TRUE(pairing.proxy->Send(proto::Message_DISCONNECTED, meta));

    QUOBEL_ASSIGN_OR_FAIL(rest, visitor->ReadToEnd());
    EXPECT_EQ(rest, "answer " + std::to_string(i));
    QUOBEL_ASSIGN_OR_FAIL(answer, pairing.proxy->Expect(proto::Message_DISCONNECTED));
    EXPECT_EQ(answer.Meta.ChannelId, meta.ChannelId);
  }
}

// A tunnel's port follows each new control connection of its account onto
// that connection's thread. Older control connections stay open: visitors
// still go to the newest, both ways, and the server stops with its port
// wherever the last one took it.
TEST_F(RelayTest, VisitorsGoToEachNewControlConnectionAsTheirPortFollowsIt) {
  std::vector<std::unique_ptr<testing::TestClient>> controls;
  for (int c = 0; c < 5; ++c) {
    QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
    // The first visitor may still be accepted where the port was before.
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(::testing::Message() << "control " << c << ", visitor " << i);
      QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(tcpPort()));
      const std::string up = "up " + std::to_string(c) + "." + std::to_string(i);
      ASSERT_TRUE(visitor->Write(up));
      QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
      QUOBEL_ASSIGN_OR_FAIL(received, ReadData(*pairing.proxy, up.size()));
      EXPECT_EQ(received, up);
      const std::string down = "down " + std::to_string(c) + "." + std::to_string(i);
      ASSERT_TRUE(pairing.proxy->Send(proto::Message_DATA, pairing.connected.Meta, down));
      QUOBEL_ASSIGN_OR_FAIL(back, visitor->ReadExactly(down.size()));
      EXPECT_EQ(back, down);
    }
    controls.push_back(std::move(control));
  }
  EXPECT_EQ(server().Stats().Pairings, 10u);
}

// A visitor starts where the proxy connection freed last lives, as the
// client's pool hands that one out first. Freed proxy connections are reused
// in that order and against it, with bytes sent before the pairing and both
// ways after it, and visitors that end from either side.
TEST_F(RelayTest, FreedProxyConnectionsServeTheNextVisitorsInAnyOrder) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  std::vector<std::unique_ptr<testing::TestClient>> idle;
  for (int i = 0; i < 3; ++i) {
    QUOBEL_ASSIGN_OR_FAIL(proxy, Connect());
    idle.push_back(std::move(proxy));
  }
  // Which idle connection each visitor takes: the one freed last, or the oldest.
  const bool lastFreed[] = {true, true, false, true, false, false, true};
  for (std::size_t i = 0; i < std::size(lastFreed); ++i) {
    SCOPED_TRACE(i);
    QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(tcpPort()));
    const std::string early = "early " + std::to_string(i);
    ASSERT_TRUE(visitor->Write(early));
    auto pick = lastFreed[i] ? idle.end() - 1 : idle.begin();
    std::unique_ptr<testing::TestClient> proxy = std::move(*pick);
    idle.erase(pick);
    QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control, std::move(proxy)));
    const auto& meta = pairing.connected.Meta;
    QUOBEL_ASSIGN_OR_FAIL(up, ReadData(*pairing.proxy, early.size()));
    EXPECT_EQ(up, early);
    const std::string down = "down " + std::to_string(i);
    ASSERT_TRUE(pairing.proxy->Send(proto::Message_DATA, meta, down));
    QUOBEL_ASSIGN_OR_FAIL(back, visitor->ReadExactly(down.size()));
    EXPECT_EQ(back, down);
    if (i % 2 == 0) {
      visitor->Close();
    } else {
      ASSERT_TRUE(pairing.proxy->Send(proto::Message_DISCONNECTED, meta));
    }
    QUOBEL_ASSIGN_OR_FAIL(end, pairing.proxy->Expect(proto::Message_DISCONNECTED));
    EXPECT_EQ(end.Meta.ChannelId, meta.ChannelId);
    idle.push_back(std::move(pairing.proxy));
  }
  EXPECT_EQ(server().Stats().Pairings, std::size(lastFreed));
  EXPECT_EQ(server().Stats().ProxyConnections, 3u);
}

TEST_F(RelayTest, VisitorCloseSendsDisconnectedOnTheProxyConnection) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(tcpPort()));
  QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
  ASSERT_TRUE(visitor->Write("bye"));
  QUOBEL_ASSIGN_OR_FAIL(data, ReadData(*pairing.proxy, 3));
  visitor->Close();

  QUOBEL_ASSIGN_OR_FAIL(end, pairing.proxy->Expect(proto::Message_DISCONNECTED));
  EXPECT_EQ(end.Meta.ChannelId, pairing.connected.Meta.ChannelId);
}

TEST_F(RelayTest, ClientDisconnectedFlushesClosesVisitorIsAnsweredAndFreesTheProxy) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  QUOBEL_ASSIGN_OR_FAIL(first, TestPeer::ConnectTcp(tcpPort()));
  QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
  auto& meta = pairing.connected.Meta;
  ASSERT_TRUE(pairing.proxy->Send(proto::Message_DATA, meta, "last words"));
  ASSERT_TRUE(pairing.proxy->Send(proto::Message_DISCONNECTED, meta));

  QUOBEL_ASSIGN_OR_FAIL(rest, first->ReadToEnd());
  EXPECT_EQ(rest, "last words");
  QUOBEL_ASSIGN_OR_FAIL(answer, pairing.proxy->Expect(proto::Message_DISCONNECTED));
  EXPECT_EQ(answer.Meta.ChannelId, meta.ChannelId);

  // The same proxy connection serves the next visitor, as the client's pool reuses it.
  QUOBEL_ASSIGN_OR_FAIL(second, TestPeer::ConnectTcp(tcpPort()));
  ASSERT_TRUE(second->Write("again"));
  QUOBEL_ASSIGN_OR_FAIL(again, PairNext(*control, std::move(pairing.proxy)));
  EXPECT_NE(again.connected.Meta.ChannelId, meta.ChannelId);
  QUOBEL_ASSIGN_OR_FAIL(data, ReadData(*again.proxy, 5));
  EXPECT_EQ(data, "again");
  EXPECT_EQ(server().Stats().Pairings, 2u);
  EXPECT_EQ(server().Stats().ProxyConnections, 1u);
}

TEST_F(RelayTest, ClientReportsOnTheControlConnectionCloseTheVisitor) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  for (auto type : {proto::Message_DISCONNECTED, proto::Message_DISCONNECTED404,
                    proto::Message_TYPE_IP_BLOCKED}) {
    SCOPED_TRACE(type);
    QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(tcpPort()));
    QUOBEL_ASSIGN_OR_FAIL(connected, control->Expect(proto::Message_CONNECTED));
    ASSERT_TRUE(control->Send(type, connected.Meta));
    // A TCP visitor gets nothing, whatever the report.
    QUOBEL_ASSIGN_OR_FAIL(rest, visitor->ReadToEnd());
    EXPECT_EQ(rest, "");
  }
}

TEST_F(RelayTest, VisitorNotPairedInTimeIsClosedAndItsLateProxyIsReleased) {
  StartRelayServer(std::chrono::milliseconds(200));
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(tcpPort()));
  QUOBEL_ASSIGN_OR_FAIL(connected, control->Expect(proto::Message_CONNECTED));
  EXPECT_TRUE(visitor->WaitClosed());
  ASSERT_TRUE(log_.WaitFor("not paired in time"));

  QUOBEL_ASSIGN_OR_FAIL(proxy, Connect());
  ASSERT_TRUE(proxy->Send(proto::Message_CONNECTED, connected.Meta));
  QUOBEL_ASSIGN_OR_FAIL(answer, proxy->Expect(proto::Message_DISCONNECTED));
  EXPECT_EQ(answer.Meta.ChannelId, connected.Meta.ChannelId);
  EXPECT_EQ(server().Stats().Pairings, 0u);
}

TEST_F(RelayTest, VisitorOfAnAccountWithoutControlConnectionIsClosed) {
  QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(tcpPort()));
  QUOBEL_ASSIGN_OR_FAIL(rest, visitor->ReadToEnd());
  EXPECT_EQ(rest, "");
  EXPECT_EQ(server().Stats().Visitors, 1u);
}

TEST_F(RelayTest, FramesOnAnIdleProxyConnectionAreDroppedAndNotAnswered) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  QUOBEL_ASSIGN_OR_FAIL(first, TestPeer::ConnectTcp(tcpPort()));
  QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
  const auto meta = pairing.connected.Meta;
  first->Close();
  ASSERT_TRUE(pairing.proxy->Expect(proto::Message_DISCONNECTED));

  // What a client sends when its own end crossed ours: DATA still in flight and
  // its DISCONNECTED. Answering it would free the connection in the client's
  // pool a second time.
  ASSERT_TRUE(pairing.proxy->Send(proto::Message_DATA, meta, "stale"));
  ASSERT_TRUE(pairing.proxy->Send(proto::Message_DISCONNECTED, meta));

  QUOBEL_ASSIGN_OR_FAIL(second, TestPeer::ConnectTcp(tcpPort()));
  QUOBEL_ASSIGN_OR_FAIL(again, PairNext(*control, std::move(pairing.proxy)));
  ASSERT_TRUE(second->Write("hi"));
  QUOBEL_ASSIGN_OR_FAIL(next, again.proxy->Expect(proto::Message_DATA));
  EXPECT_EQ(Text(next.Data), "hi");
  ASSERT_TRUE(again.proxy->Send(proto::Message_DATA, again.connected.Meta, "fresh"));
  QUOBEL_ASSIGN_OR_FAIL(got, second->ReadExactly(5));
  EXPECT_EQ(got, "fresh");
}

TEST_F(RelayTest, ProxyConnectionLossClosesItsVisitor) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  QUOBEL_ASSIGN_OR_FAIL(visitor, TestPeer::ConnectTcp(tcpPort()));
  QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
  ASSERT_TRUE(pairing.proxy->Send(proto::Message_DATA, pairing.connected.Meta, "partial"));
  pairing.proxy->Close();
  QUOBEL_ASSIGN_OR_FAIL(rest, visitor->ReadToEnd());
  EXPECT_EQ(rest, "partial");
}

TEST_F(RelayTest, UdpDatagramsGoBothWaysAndIdleVisitorsExpire) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  QUOBEL_ASSIGN_OR_FAIL(visitor, UdpPeer::Open(udpPort()));
  ASSERT_TRUE(visitor->Send("ping one"));
  QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
  ASSERT_TRUE(pairing.connected.Meta.RemoteConfigList.has_value());
  EXPECT_EQ(pairing.connected.Meta.RemoteConfigList->front().ProxyType, "UDP");
  auto& proxy = *pairing.proxy;

  QUOBEL_ASSIGN_OR_FAIL(first, proxy.Expect(proto::Message_DATA));
  EXPECT_EQ(Text(first.Data), "ping one");
  ASSERT_TRUE(visitor->Send("ping two"));
  QUOBEL_ASSIGN_OR_FAIL(second, proxy.Expect(proto::Message_DATA));
  EXPECT_EQ(Text(second.Data), "ping two");  // one datagram, one frame

  ASSERT_TRUE(proxy.Send(proto::Message_DATA, pairing.connected.Meta, "pong one"));
  ASSERT_TRUE(proxy.Send(proto::Message_DATA, pairing.connected.Meta, "pong two"));
  QUOBEL_ASSIGN_OR_FAIL(back1, visitor->Receive());
  QUOBEL_ASSIGN_OR_FAIL(back2, visitor->Receive());
  EXPECT_EQ(back1, "pong one");
  EXPECT_EQ(back2, "pong two");

  // Quiet for longer than the idle time: the visitor is gone for the client too.
  QUOBEL_ASSIGN_OR_FAIL(end, proxy.Expect(proto::Message_DISCONNECTED));
  EXPECT_EQ(end.Meta.ChannelId, pairing.connected.Meta.ChannelId);

  // The same address later is a new visitor.
  ASSERT_TRUE(visitor->Send("ping three"));
  QUOBEL_ASSIGN_OR_FAIL(next, control->Expect(proto::Message_CONNECTED));
  EXPECT_NE(next.Meta.ChannelId, pairing.connected.Meta.ChannelId);
}

// Datagrams that arrive together are read together; each is still one DATA
// frame for its own visitor, in the order it was sent, and the client's DATA
// frames that arrive together each go back as one datagram, in order.
TEST_F(RelayTest, UdpBurstsOfTwoVisitorsKeepEveryDatagramApartAndInOrder) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  struct Side {
    std::unique_ptr<UdpPeer> visitor;
    Pairing pairing;
  };
  std::vector<Side> sides;
  for (int i = 0; i < 2; ++i) {
    QUOBEL_ASSIGN_OR_FAIL(visitor, UdpPeer::Open(udpPort()));
    ASSERT_TRUE(visitor->Send("hello " + std::to_string(i)));
    QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
    QUOBEL_ASSIGN_OR_FAIL(first, pairing.proxy->Expect(proto::Message_DATA));
    EXPECT_EQ(Text(first.Data), "hello " + std::to_string(i));
    sides.push_back(Side{std::move(visitor), std::move(pairing)});
  }

  // Interleaved, one large datagram among them; together well within the
  // server's receive buffer.
  auto datagram = [](std::size_t side, std::size_t i) {
    const std::size_t size = i == 7 ? 60000 : 1 + i * 53;
    return RandomBytes(size, static_cast<std::uint32_t>(100 * side + i));
  };
  constexpr std::size_t kEach = 40;
  for (std::size_t i = 0; i < kEach; ++i) {
    for (std::size_t side = 0; side < sides.size(); ++side) {
      ASSERT_TRUE(sides[side].visitor->Send(datagram(side, i)));
    }
  }
  for (std::size_t side = 0; side < sides.size(); ++side) {
    for (std::size_t i = 0; i < kEach; ++i) {
      QUOBEL_ASSIGN_OR_FAIL(frame, sides[side].pairing.proxy->Expect(proto::Message_DATA));
      EXPECT_EQ(frame.Meta.ChannelId, sides[side].pairing.connected.Meta.ChannelId);
      ASSERT_EQ(Sha256Hex(Text(frame.Data)), Sha256Hex(datagram(side, i)))
          << "visitor " << side << ", datagram " << i;
    }
  }

  auto& proxy = *sides[0].pairing.proxy;
  for (std::size_t i = 0; i < kEach; ++i) {
    ASSERT_TRUE(proxy.Send(proto::Message_DATA, sides[0].pairing.connected.Meta, datagram(9, i)));
  }
  for (std::size_t i = 0; i < kEach; ++i) {
    QUOBEL_ASSIGN_OR_FAIL(back, sides[0].visitor->Receive());
    ASSERT_EQ(Sha256Hex(back), Sha256Hex(datagram(9, i))) << "datagram " << i;
  }
}

// The client's datagrams and the end of the visit arrive in one write, the
// end a DISCONNECTED frame or the proxy connection's own close: every
// datagram still reaches the visitor, in order, before the visit ends.
TEST_F(RelayTest, UdpDatagramsJustBeforeTheClientsEndAllReachTheVisitor) {
  QUOBEL_ASSIGN_OR_FAIL(control, RegisterControl(kToken));
  for (const bool closeConnection : {false, true}) {
    SCOPED_TRACE(closeConnection ? "connection closed" : "DISCONNECTED");
    QUOBEL_ASSIGN_OR_FAIL(visitor, UdpPeer::Open(udpPort()));
    ASSERT_TRUE(visitor->Send("hello"));
    QUOBEL_ASSIGN_OR_FAIL(pairing, PairNext(*control));
    QUOBEL_ASSIGN_OR_FAIL(first, pairing.proxy->Expect(proto::Message_DATA));
    EXPECT_EQ(Text(first.Data), "hello");

    // More than one batch of equal-sized datagrams, then a short one; small,
    // so that together they fit the visitor's receive buffer.
    constexpr std::size_t kCount = 100;
    auto datagram = [](std::size_t i) {
      return RandomBytes(i + 1 == kCount ? 17 : 200, static_cast<std::uint32_t>(i));
    };
    const std::string meta = proto::EncodeMetaJSON(pairing.connected.Meta);
    proto::Bytes frames;
    for (std::size_t i = 0; i < kCount; ++i) {
      const std::string d = datagram(i);
      proto::AppendFrame(frames, proto::Message_DATA, meta,
                         {reinterpret_cast<const std::uint8_t*>(d.data()), d.size()});
    }
    if (!closeConnection) proto::AppendFrame(frames, proto::Message_DISCONNECTED, meta, {});
    ASSERT_TRUE(pairing.proxy->SendRaw(frames));
    if (closeConnection) pairing.proxy->Close();

    for (std::size_t i = 0; i < kCount; ++i) {
      QUOBEL_ASSIGN_OR_FAIL(back, visitor->Receive());
      ASSERT_EQ(Sha256Hex(back), Sha256Hex(datagram(i))) << "datagram " << i;
    }
  }
}

}  // namespace
}  // namespace quobel::tunnel_server

// A visitor's local connection moves onto its proxy connection's loop once it
// has the proxy connection (ConnHandler::MoveTo, from ConnSuccess). A socket
// that cannot move stays on its own loop; either way the visitor's bytes
// arrive whole and in order, and a connection that closes around the move
// ends the visit cleanly.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data_path_rig.h"
#include "proto/message.h"
#include "tunnel_test_support.h"

namespace quobel::tunnel {
namespace {

using testing::Eventually;
using testing::Pattern;
using testing::RawFrame;
using testing::SocketsCanChangeLoops;
using testing::Transport;
using testing::VisitorMeta;
using testing::VisitorRig;
using Local = VisitorRig::Local;

// Reads frames from the server's end until their payloads add up to `n`
// bytes; stream markers are skipped.
util::Result<std::string> ReceivePayloads(testing::PeerEnd& server, std::size_t n) {
  std::string got;
  while (got.size() < n) {
    auto m = server.ReceiveFrame();
    if (!m) return util::Fail(m.error().message() + " after " + std::to_string(got.size()));
    if (m->Type == proto::Message_STREAM_START) continue;
    if (m->Type != proto::Message_DATA && m->Type != proto::Message_STREAM_DATA) {
      return util::Fail("frame of type " + std::to_string(m->Type) + " after " +
                        std::to_string(got.size()) + " bytes");
    }
    if (m->Meta != VisitorMeta()) return util::Fail("a frame without the visitor's meta");
    got.append(m->Data.begin(), m->Data.end());
  }
  return got;
}

struct MoveCase {
  const char* name;
  Local local;
  bool movable;  // false: as on a platform whose sockets cannot change loops
};

const MoveCase kMoveCases[] = {
    {"TcpJoinsTheProxysLoop", Local::Tcp, true},
    {"UdpJoinsTheProxysLoop", Local::Udp, true},
    {"TcpThatCannotMoveStaysOnItsLoop", Local::Tcp, false},
    {"UdpThatCannotMoveStaysOnItsLoop", Local::Udp, false},
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class VisitorMoveTest : public ::testing::TestWithParam<MoveCase> {};

TEST_P(VisitorMoveTest, CarriesEveryByteBothWays) {
  const auto& c = GetParam();
  const bool tcp = c.local == Local::Tcp;
  VisitorRig rig;
  rig.manager->Hold();
  auto visitor = rig.StartVisitor(c.local, c.movable);
  ASSERT_TRUE(Eventually([&] { return rig.manager->Waiting() == 1; }));
  // The local service speaks first, while its connection waits for the proxy
  // connection: those bytes sit in the socket when it moves.
  const std::string first = "220 local service ready\r\n";
  ASSERT_TRUE(tcp ? visitor.service->Send(first) : visitor.udp->Send(first));
  rig.manager->Open();

  auto connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->Type, proto::Message_CONNECTED);
  auto spoke = ReceivePayloads(*rig.server, first.size());
  ASSERT_TRUE(spoke) << spoke.error().message();
  EXPECT_EQ(*spoke, first);
  const bool canMove =
      tcp ? SocketsCanChangeLoops(asio::ip::tcp::v4()) : SocketsCanChangeLoops(asio::ip::udp::v4());
  EXPECT_EQ(visitor.handler->strand() == rig.proxy->strand(), c.movable && canMove)
      << "whether the local connection joined the proxy's loop";

  // Server to local: each DATA is one write, on UDP one datagram.
  const std::string meta = proto::EncodeMetaJSON(VisitorMeta());
  const std::vector<std::size_t> sizes =
      tcp ? std::vector<std::size_t>{1, 70000, 300000} : std::vector<std::size_t>{1, 1200, 60000};
  std::string down;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string payload = Pattern(sizes[i], 10 + static_cast<std::uint32_t>(i));
    ASSERT_TRUE(rig.server->Send(RawFrame(proto::Message_DATA, meta, payload)));
    if (!tcp) {
      auto d = visitor.udp->Receive();
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(*d, payload) << "datagram " << i;
    }
    down += payload;
  }
  if (tcp) {
    auto got = visitor.service->Read(down.size());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(testing::Text(*got) == down) << "the local service's bytes differ";
  }

  // Local to server.
  if (tcp) {
    const std::string up = Pattern(200000, 77);
    ASSERT_TRUE(visitor.service->Send(up));
    auto got = ReceivePayloads(*rig.server, up.size());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == up) << "the server's bytes differ";
  } else {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string datagram = Pattern(sizes[i], 20 + static_cast<std::uint32_t>(i));
      ASSERT_TRUE(visitor.udp->Send(datagram));
      auto m = rig.server->ReceiveFrame();
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->Type, proto::Message_DATA);
      EXPECT_EQ(testing::Text(m->Data), datagram) << "datagram " << i;
    }
  }

  // The end: the local service closes a TCP visit, the server a UDP one.
  if (tcp) {
    visitor.service->Close();
    for (;;) {
      auto m = rig.server->ReceiveFrame();
      ASSERT_TRUE(m) << m.error().message();
      if (m->Type == proto::Message_STREAM_END) continue;
      EXPECT_EQ(m->Type, proto::Message_DISCONNECTED);
      break;
    }
  }
  ASSERT_TRUE(rig.server->Send(RawFrame(proto::Message_DISCONNECTED, meta)));
  EXPECT_TRUE(Eventually([&] { return !visitor.handler->IsActive(); }));
  EXPECT_TRUE(Eventually([&] { return rig.pool->IdleCount() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(LocalConnections, VisitorMoveTest, ::testing::ValuesIn(kMoveCases),
                         [](const auto& info) { return std::string(info.param.name); });

class VisitorMoveRaceTest : public ::testing::Test {
 protected:
  // A visitor whose read loop waits for its proxy connection.
  VisitorRig::Visitor StartWaiting() {
    rig_.manager->Hold();
    auto v = rig_.StartVisitor();
    EXPECT_TRUE(Eventually([&] { return rig_.manager->Waiting() == 1; }));
    return v;
  }
  std::vector<proto::Message_MessageType> FramesUntilDisconnected() {
    std::vector<proto::Message_MessageType> types;
    while (types.empty() || types.back() != proto::Message_DISCONNECTED) {
      auto m = rig_.server->ReceiveFrame();
      if (!m) {
        ADD_FAILURE() << m.error().message();
        break;
      }
      types.push_back(m->Type);
      if (m->Type == proto::Message_DATA) data_.append(m->Data.begin(), m->Data.end());
    }
    return types;
  }

  VisitorRig rig_;
  std::string data_;
};

TEST_F(VisitorMoveRaceTest, BytesOfALocalServiceThatLeavesBeforeTheMoveStillReachTheServer) {
  auto visitor = StartWaiting();
  ASSERT_TRUE(visitor.service->Send("last words"));
  visitor.service->Close();
  rig_.manager->Open();
  EXPECT_EQ(FramesUntilDisconnected(), (std::vector{proto::Message_CONNECTED, proto::Message_DATA,
                                                    proto::Message_DISCONNECTED}));
  EXPECT_EQ(data_, "last words");
  // The server answers the end, and the proxy connection is free again.
  ASSERT_TRUE(rig_.server->Send(
      RawFrame(proto::Message_DISCONNECTED, proto::EncodeMetaJSON(VisitorMeta()))));
  EXPECT_TRUE(Eventually([&] { return rig_.pool->IdleCount() == 1; }));
}

TEST_F(VisitorMoveRaceTest, ALocalConnectionClosedBeforeTheMoveEndsTheVisitCleanly) {
  auto visitor = StartWaiting();
  visitor.handler->CloseConn();
  // The close has happened once the local service sees the end.
  auto rest = visitor.service->ReadToEnd();
  ASSERT_TRUE(rest) << rest.error().message();
  rig_.manager->Open();
  EXPECT_EQ(FramesUntilDisconnected(),
            (std::vector{proto::Message_CONNECTED, proto::Message_DISCONNECTED}));
  EXPECT_FALSE(visitor.handler->strand() == rig_.proxy->strand())
      << "a closed socket does not move";
  EXPECT_TRUE(Eventually([&] { return !visitor.handler->IsActive(); }));

  // The server answers the end; the proxy connection then serves the next
  // visitor.
  const std::string meta = proto::EncodeMetaJSON(VisitorMeta());
  ASSERT_TRUE(rig_.server->Send(RawFrame(proto::Message_DISCONNECTED, meta)));
  ASSERT_TRUE(Eventually([&] { return rig_.pool->IdleCount() == 1; }));
  auto next = rig_.StartVisitor();
  auto connected = rig_.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->Type, proto::Message_CONNECTED);
  const std::string payload = Pattern(100000, 5);
  ASSERT_TRUE(rig_.server->Send(RawFrame(proto::Message_DATA, meta, payload)));
  auto got = next.service->Read(payload.size());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(testing::Text(*got) == payload);
}

// The proxy connection's read loop ends (the server dropped it) after the pool
// handed it out but before the local connection links to it: its ConnError
// finds no partner to close, so the link itself must notice the dead proxy
// connection and close the local one, rather than leave it open until the
// local service gives up.
TEST_F(VisitorMoveRaceTest, AProxyConnectionThatEndsBeforeTheLinkClosesTheLocalConnection) {
  auto visitor = StartWaiting();
  rig_.server->Close();
  ASSERT_TRUE(Eventually([&] { return !rig_.proxy->IsActive(); }));
  rig_.manager->Open();
  auto rest = visitor.service->ReadToEnd();
  EXPECT_TRUE(rest) << "the local connection was left open: " << rest.error().message();
  EXPECT_TRUE(Eventually([&] { return !visitor.handler->IsActive(); }));
}

// The server drops the proxy connection in the middle of a visit: the local
// connection is closed at once and tells the server nothing more.
TEST_F(VisitorMoveRaceTest, AProxyConnectionThatEndsMidVisitClosesTheLocalConnection) {
  auto visitor = rig_.StartVisitor();
  auto connected = rig_.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_EQ(connected->Type, proto::Message_CONNECTED);
  ASSERT_TRUE(visitor.service->Send("up"));
  auto up = rig_.server->ReceiveFrame();
  ASSERT_TRUE(up) << up.error().message();
  ASSERT_EQ(testing::Text(up->Data), "up");
  rig_.server->Close();
  auto rest = visitor.service->ReadToEnd();
  EXPECT_TRUE(rest) << "the local connection was left open: " << rest.error().message();
  EXPECT_TRUE(Eventually([&] { return !visitor.handler->IsActive(); }));
  EXPECT_EQ(visitor.handler->NextConn(), nullptr);
}

// Datagrams that queue up while the loop is busy are read in one burst, one
// read each: every one becomes a DATA frame of its own, whole and in order,
// across the receives that take several at once and past the end of a burst.
TEST(DatagramBurstTest, DatagramsQueuedTogetherArriveOneFrameEach) {
  VisitorRig rig;
  rig.manager->Hold();
  auto visitor = rig.StartVisitor(Local::Udp);
  ASSERT_TRUE(Eventually([&] { return rig.manager->Waiting() == 1; }));
  std::vector<std::size_t> sizes = {1, 1200, 0, 60000, 3, 1200, 1200, 500};
  // Beyond one receive's datagrams and one burst's, a large one among them.
  for (std::size_t i = 0; i < 90; ++i) sizes.push_back(i == 40 ? 2049 : 1200 + i);
  std::vector<std::string> sent;
  for (std::size_t size : sizes) {
    sent.push_back(Pattern(size, static_cast<std::uint32_t>(sent.size())));
    ASSERT_TRUE(visitor.udp->Send(sent.back()));
  }
  rig.manager->Open();
  auto connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->Type, proto::Message_CONNECTED);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto m = rig.server->ReceiveFrame();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Type, proto::Message_DATA);
    EXPECT_EQ(testing::Text(m->Data), sent[i]) << "datagram " << i;
  }
}

// A proxy connection handed back goes to wait on another loop, from within
// its own read loop; there it serves the next visitor both ways, and frames
// that arrived with the DISCONNECTED are handled there, not lost.
class PooledMoveTest : public ::testing::TestWithParam<Transport> {};

bool OnLoop(const ConnHandlerPtr& h, const Executor& loop) {
  return &h->strand().context() == &loop.context();
}

TEST_P(PooledMoveTest, AReturnedConnectionServesTheNextVisitorFromItsNewLoop) {
  if (!SocketsCanChangeLoops(asio::ip::tcp::v4()))
    GTEST_SKIP() << "sockets cannot change loops here";
  VisitorRig rig(GetParam(), /*poolMoves=*/true);
  const std::string meta = proto::EncodeMetaJSON(VisitorMeta());
  auto first = rig.StartVisitor();
  auto connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_TRUE(rig.server->Send(RawFrame(proto::Message_DISCONNECTED, meta)));
  ASSERT_TRUE(Eventually([&] { return rig.pool->IdleCount() == 1; }));
  EXPECT_TRUE(OnLoop(rig.proxy, rig.localLoop)) << "the pooled connection stayed on its loop";
  EXPECT_TRUE(Eventually([&] { return !first.handler->IsActive(); }));

  auto next = rig.StartVisitor();
  connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->Type, proto::Message_CONNECTED);
  const std::string down = Pattern(300000, 3);
  ASSERT_TRUE(rig.server->Send(RawFrame(proto::Message_DATA, meta, down)));
  auto got = next.service->Read(down.size());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(testing::Text(*got) == down) << "the local service's bytes differ";
  const std::string up = Pattern(200000, 4);
  ASSERT_TRUE(next.service->Send(up));
  auto back = ReceivePayloads(*rig.server, up.size());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(*back == up) << "the server's bytes differ";
  EXPECT_TRUE(next.handler->strand() == rig.proxy->strand());
}

TEST_P(PooledMoveTest, FramesReadWithTheDisconnectedAreHandledAfterTheMove) {
  if (!SocketsCanChangeLoops(asio::ip::tcp::v4()))
    GTEST_SKIP() << "sockets cannot change loops here";
  VisitorRig rig(GetParam(), /*poolMoves=*/true);
  const std::string meta = proto::EncodeMetaJSON(VisitorMeta());
  auto visitor = rig.StartVisitor();
  ASSERT_TRUE(rig.server->ReceiveFrame());
  // One write: the SERVER_CLOSE sits in the read buffer behind the
  // DISCONNECTED that moves the connection.
  auto both = RawFrame(proto::Message_DISCONNECTED, meta);
  const auto close = RawFrame(proto::Message_SERVER_CLOSE, proto::EncodeMetaJSON({}), "bye");
  both.insert(both.end(), close.begin(), close.end());
  ASSERT_TRUE(rig.server->Send(both));
  auto rest = rig.server->ReadToEnd();
  ASSERT_TRUE(rest) << rest.error().message();
  EXPECT_TRUE(OnLoop(rig.proxy, rig.localLoop));
  EXPECT_TRUE(Eventually([&] { return !rig.proxy->IsActive(); }));
}

INSTANTIATE_TEST_SUITE_P(Transports, PooledMoveTest,
                         ::testing::Values(Transport::Tcp, Transport::Tls),
                         [](const auto& info) { return testing::TransportName(info.param); });

// The client quits with a visitor open: the pending work of one loop holds
// handlers and a socket whose strands belong to another loop (the visitor's
// first task stays on its own loop when the read loop moves to the proxy's).
// Destroying the loops one after the other would free a strand before the
// work that holds it; the sanitizers check what the runtime's end touches.
TEST(RuntimeEndTest, ARuntimeEndingWithAMovedVisitorOpenTouchesNoFreedMemory) {
  if (!SocketsCanChangeLoops(asio::ip::tcp::v4()))
    GTEST_SKIP() << "sockets cannot change loops here";
  auto rig = std::make_unique<VisitorRig>();
  rig->drainAtEnd = false;
  auto visitor = rig->StartVisitor();
  ASSERT_TRUE(rig->server->ReceiveFrame());
  ASSERT_TRUE(visitor.handler->strand() == rig->proxy->strand());
  const std::string meta = proto::EncodeMetaJSON(VisitorMeta());
  ASSERT_TRUE(rig->server->Send(RawFrame(proto::Message_DATA, meta, "still open")));
  auto got = visitor.service->Read(10);
  ASSERT_TRUE(got) << got.error().message();
  // Both outer ends stay open, so the read loops are still waiting when the
  // runtime goes; the sanitizer checks what its end touches.
  auto server = std::move(rig->server);
  visitor.handler.reset();
  visitor.mh.reset();
  visitor.conn.reset();
  rig.reset();
}

}  // namespace
}  // namespace quobel::tunnel

// What a hostile or buggy server may send on a proxy connection: malformed
// frames among good ones, repeated or stale DISCONNECTED; and what a local
// UDP service may send: an empty datagram. None of it may lose a good byte,
// end a visit that goes on, or let two visitors share a connection.

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "data_path_rig.h"
#include "proto/message.h"
#include "support/log_capture.h"

namespace quobel::tunnel {
namespace {

using quobel::testing::ScopedLogCapture;
using testing::Eventually;
using testing::RawFrame;
using testing::VisitorMeta;
using testing::VisitorRig;

constexpr std::string_view kDecodeErrorLine = "message decode err:";

std::string MetaText() { return proto::EncodeMetaJSON(VisitorMeta()); }

proto::Bytes Joined(std::initializer_list<proto::Bytes> parts) {
  proto::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

void PutInt32(proto::Bytes& b, std::size_t at, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(u >> (24 - 8 * i));
}

// A DATA frame whose total length is intact but whose inside is not.
proto::Bytes WithMetaLength(std::int32_t metaLength) {
  auto f = RawFrame(proto::Message_DATA, MetaText(), "lost");
  PutInt32(f, 12, metaLength);
  return f;
}

struct BadFrameCase {
  const char* name;
  proto::Bytes (*frame)();
  // Whether the frames after it in the same read are still delivered: only
  // where the bad frame's total length can be trusted.
  bool framingIntact;
};

const BadFrameCase kBadFrameCases[] = {
    {"MetaThatIsNotJson", [] { return RawFrame(proto::Message_DATA, "not json at all", "x"); },
     true},
    {"MetaWithAFieldOfTheWrongType",
     [] { return RawFrame(proto::Message_DATA, R"({"remoteIp":7})", "x"); }, true},
    {"MetaLongerThanTheFrame", [] { return WithMetaLength(100000); }, true},
    {"NegativeMetaLength", [] { return WithMetaLength(-1); }, true},
    {"TotalLengthBelowTwelve", [] { return proto::Bytes{0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 2}; },
     false},
    {"NegativeTotalLength", [] { return proto::Bytes{0xff, 0xff, 0xff, 0xf0, 0, 0, 0, 7}; }, false},
};

void PrintTo(const BadFrameCase& c, std::ostream* os) { *os << c.name; }

class BadFrameInOneReadTest : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(BadFrameInOneReadTest, SpoilsOnlyItselfWhereItsLengthIsIntact) {
  ScopedLogCapture logs;
  VisitorRig rig;
  auto visitor = rig.StartVisitor();
  auto connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_EQ(connected->Type, proto::Message_CONNECTED);

  // One small write: one TLS record, so one read of the proxy connection.
  const std::string meta = MetaText();
  ASSERT_TRUE(
      rig.SendToProxy(Joined({RawFrame(proto::Message_DATA, meta, "before|"), GetParam().frame(),
                              RawFrame(proto::Message_DATA, meta, "after|")})));
  ASSERT_TRUE(Eventually([&] { return logs->Count(kDecodeErrorLine) == 1; }));
  // The loop goes on with the next read in every case.
  ASSERT_TRUE(rig.SendToProxy(RawFrame(proto::Message_DATA, meta, "next read|")));
  ASSERT_TRUE(rig.SendToProxy(RawFrame(proto::Message_DISCONNECTED, meta)));

  auto got = visitor.service->ReadToEnd();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(testing::Text(*got),
            GetParam().framingIntact ? "before|after|next read|" : "before|next read|");
  EXPECT_EQ(logs->Count(kDecodeErrorLine), 1u);
  EXPECT_TRUE(rig.proxy->IsActive());
}

INSTANTIATE_TEST_SUITE_P(Frames, BadFrameInOneReadTest, ::testing::ValuesIn(kBadFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UdpVisitorTest, AnEmptyDatagramIsSentOnAndTheVisitGoesOn) {
  VisitorRig rig;
  auto visitor = rig.StartVisitor(VisitorRig::Local::Udp);
  auto connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_EQ(connected->Type, proto::Message_CONNECTED);

  ASSERT_TRUE(visitor.udp->Send(""));
  ASSERT_TRUE(visitor.udp->Send("after the empty one"));
  auto empty = rig.server->ReceiveFrame();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->Type, proto::Message_DATA);
  EXPECT_TRUE(empty->Data.empty());
  auto next = rig.server->ReceiveFrame();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->Type, proto::Message_DATA);
  EXPECT_EQ(testing::Text(next->Data), "after the empty one");

  // Still linked both ways: the server's bytes reach the local service.
  ASSERT_TRUE(rig.server->Send(RawFrame(proto::Message_DATA, MetaText(), "reply")));
  auto reply = visitor.udp->Receive();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, "reply");
  EXPECT_TRUE(visitor.handler->IsActive());
}

class RepeatedDisconnectTest : public ::testing::Test {
 protected:
  // A visit that the server ends, leaving the proxy connection in the pool.
  void VisitAndEnd() {
    auto visitor = rig_.StartVisitor();
    auto connected = rig_.server->ReceiveFrame();
    ASSERT_TRUE(connected) << connected.error().message();
    ASSERT_EQ(connected->Type, proto::Message_CONNECTED);
    ASSERT_TRUE(rig_.SendToProxy(RawFrame(proto::Message_DISCONNECTED, meta_)));
    ASSERT_TRUE(Eventually([&] { return rig_.pool->IdleCount() == 1; }));
  }
  // Frames, then SERVER_CLOSE: once the connection has ended, every frame
  // before it has been handled.
  void SendThenEnd(proto::Bytes frames) {
    const auto close = RawFrame(proto::Message_SERVER_CLOSE, "{}");
    frames.insert(frames.end(), close.begin(), close.end());
    ASSERT_TRUE(rig_.SendToProxy(frames));
    ASSERT_TRUE(Eventually([&] { return !rig_.proxy->IsActive(); }));
  }

  VisitorRig rig_;
  const std::string meta_ = MetaText();
};

TEST_F(RepeatedDisconnectTest, AnIdleConnectionIsPooledOnce) {
  ASSERT_NO_FATAL_FAILURE(VisitAndEnd());
  ASSERT_NO_FATAL_FAILURE(SendThenEnd(Joined({RawFrame(proto::Message_DISCONNECTED, meta_),
                                              RawFrame(proto::Message_DISCONNECTED, meta_)})));
  EXPECT_EQ(rig_.pool->IdleCount(), 1u);
}

TEST_F(RepeatedDisconnectTest, AStaleOneDoesNotPoolAConnectionThatWasHandedOut) {
  ASSERT_NO_FATAL_FAILURE(VisitAndEnd());
  // A visitor that has just taken the connection and not yet announced itself.
  auto taken = asio::co_spawn(rig_.proxyLoop, rig_.pool->Get(), asio::use_future).get();
  ASSERT_TRUE(taken) << taken.error().message();
  ASSERT_EQ(*taken, rig_.proxy);
  ASSERT_NO_FATAL_FAILURE(SendThenEnd(RawFrame(proto::Message_DISCONNECTED, meta_)));
  EXPECT_EQ(rig_.pool->IdleCount(), 0u) << "the pool would hand the taken connection out again";
}

}  // namespace
}  // namespace quobel::tunnel

// The server-to-local path of a proxy connection: DATA frames whose meta
// repeats the previous one's are passed on without decoding the meta again,
// straight from the read buffer. These tests check that only a byte-equal
// meta takes that path, that every byte arrives whatever the read boundaries,
// and that bytes handed on are not overwritten by later reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "data_path_rig.h"
#include "inspect/request_buffer.h"
#include "proto/message.h"
#include "support/log_capture.h"
#include "tunnel_test_support.h"

namespace quobel::tunnel {
namespace {

using quobel::testing::ScopedLogCapture;
using testing::Eventually;
using testing::Pattern;
using testing::RawFrame;
using testing::Transport;
using testing::VisitorMeta;
using testing::VisitorRig;

constexpr std::string_view kDecodeError = "message decode err:";

::testing::AssertionResult SameBytes(std::string_view got, std::string_view want) {
  if (got == want) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << "; first difference at offset " << i;
}

std::string MetaText(const proto::Message_Meta& meta) { return proto::EncodeMetaJSON(meta); }

std::string Replaced(std::string s, std::string_view from, std::string_view to) {
  const auto pos = s.find(from);
  if (pos == std::string::npos) throw std::logic_error("no " + std::string(from) + " in " + s);
  return s.replace(pos, from.size(), to);
}

// What the frame after a cached DATA frame carries as its meta.
struct NextMetaCase {
  const char* name;
  std::string (*meta)(const std::string& cached);
  bool decodes;  // a meta the full decoder accepts
};

const NextMetaCase kNextMetaCases[] = {
    {"TheSameMeta", [](const std::string& c) { return c; }, true},
    {"AnotherVisitorAddressOfTheSameLength",
     [](const std::string&) { return MetaText(VisitorMeta("ch-1", "203.0.113.8")); }, true},
    {"AnotherLocalConnectionWithALongerMeta",
     [](const std::string&) { return MetaText(VisitorMeta("ch-1-another-local-connection")); },
     true},
    {"TheSameFieldsWithKeysInAnotherCase",
     [](const std::string& c) { return Replaced(c, "\"remoteIp\"", "\"REMOTEIP\""); }, true},
    {"OneByteBrokenAtTheSameLength",
     [](const std::string& c) { return c.substr(0, c.size() - 1) + "]"; }, false},
    {"TheCachedMetaCutShortByOneByte",
     [](const std::string& c) { return c.substr(0, c.size() - 1); }, false},
    {"TheCachedMetaWithOneByteMore", [](const std::string& c) { return c + "}"; }, false},
    {"AFieldOfTheWrongType",
     [](const std::string& c) {
       return Replaced(c, "\"remoteIp\":\"203.0.113.9\"", "\"remoteIp\":203011309");
     },
     false},
    {"NoJsonAtAllOfTheSameLength", [](const std::string& c) { return std::string(c.size(), 'x'); },
     false},
};

void PrintTo(const NextMetaCase& c, std::ostream* os) { *os << c.name; }

class DataAfterACachedFrameTest : public ::testing::TestWithParam<NextMetaCase> {};

// Each frame goes in a read of its own, so that only the cached meta is under
// test, not how a bad frame shares a read with others.
TEST_P(DataAfterACachedFrameTest, IsDecodedUnlessItsMetaIsByteEqual) {
  ScopedLogCapture logs;
  VisitorRig rig;
  auto visitor = rig.StartVisitor();
  auto connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_EQ(connected->Type, proto::Message_CONNECTED);

  const std::string cached = MetaText(VisitorMeta());
  const std::string next = GetParam().meta(cached);
  ASSERT_EQ(GetParam().decodes, proto::DecodeMeta(testing::AsBytes(next)).has_value())
      << "the case's meta: " << next;
  std::string want;
  auto data = [&](const std::string& meta, const std::string& payload) {
    return rig.SendToProxy(RawFrame(proto::Message_DATA, meta, payload));
  };

  ASSERT_TRUE(data(cached, "decoded in full, meta kept|"));
  want += "decoded in full, meta kept|";
  ASSERT_TRUE(data(cached, "passed on as cached|"));
  want += "passed on as cached|";
  const std::size_t errorsBefore = logs->Count(kDecodeError);
  // Twice: the second time the case's meta may itself be the cached one.
  for (int round = 1; round <= 2; ++round) {
    const std::string payload = "the case's frame, round " + std::to_string(round) + "|";
    ASSERT_TRUE(data(next, payload));
    if (GetParam().decodes) {
      want += payload;
    } else {
      ASSERT_TRUE(Eventually([&] { return logs->Count(kDecodeError) == errorsBefore + round; }))
          << "a bad meta takes the decode error path, round " << round;
    }
  }
  ASSERT_TRUE(data(cached, "back to the first meta|"));
  want += "back to the first meta|";
  // DISCONNECTED repeats the visitor's meta too: it ends the visit and is
  // never taken for data.
  ASSERT_TRUE(rig.SendToProxy(RawFrame(proto::Message_DISCONNECTED, cached)));

  auto got = visitor.service->ReadToEnd();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(testing::Text(*got), want);
  if (GetParam().decodes) {
    EXPECT_EQ(logs->Count(kDecodeError), errorsBefore);
  }
  EXPECT_TRUE(Eventually([&] { return rig.pool->IdleCount() == 1; }))
      << "the proxy connection goes back to the pool";
  EXPECT_TRUE(rig.proxy->IsActive());
}

INSTANTIATE_TEST_SUITE_P(NextMeta, DataAfterACachedFrameTest, ::testing::ValuesIn(kNextMetaCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream of frames with the meta changing in the middle, cut into writes.
struct StreamFrame {
  proto::Message_MessageType type;
  proto::Message_Meta meta;
  std::size_t payload;
};

const std::vector<StreamFrame>& StreamFrames() {
  static const std::vector<StreamFrame> frames = {
      {proto::Message_DATA, VisitorMeta(), 1000},  // decoded, meta cached
      {proto::Message_DATA, VisitorMeta(), 5},
      {proto::Message_DATA, VisitorMeta("ch-1", "203.0.113.77"), 70000},  // the meta changes
      {proto::Message_DATA, VisitorMeta("ch-1", "203.0.113.77"), 17},
      {proto::Message_KEEPALIVE, {}, 0},
      {proto::Message_DATA, VisitorMeta("ch-1", "203.0.113.77"), 300000},  // over a read buffer
      {proto::Message_DATA, VisitorMeta(), 1},                             // and back
      {proto::Message_DATA, VisitorMeta(), 65536},
      {proto::Message_DATA, VisitorMeta(), 3},
  };
  return frames;
}

struct EncodedStream {
  proto::Bytes bytes;
  std::vector<std::size_t> starts;  // of each frame, then the end
  std::vector<std::size_t> metaSizes;
  std::string payloads;  // what the local service must receive
};

EncodedStream EncodeStream() {
  EncodedStream s;
  std::uint32_t seed = 1;
  for (const auto& f : StreamFrames()) {
    const std::string meta = MetaText(f.meta);
    const std::string payload = Pattern(f.payload, seed++);
    s.starts.push_back(s.bytes.size());
    s.metaSizes.push_back(meta.size());
    const auto frame = RawFrame(f.type, meta, payload);
    s.bytes.insert(s.bytes.end(), frame.begin(), frame.end());
    if (f.type == proto::Message_DATA) s.payloads += payload;
  }
  s.starts.push_back(s.bytes.size());
  return s;
}

// Where a stream is cut into writes: offsets inside the stream.
struct Cuts {
  const char* name;
  std::vector<std::size_t> (*at)(const EncodedStream& s);
};

// One cut per frame at `offset(frame start, meta size, frame size)`, kept
// when it falls inside the frame.
template <class F>
std::vector<std::size_t> PerFrame(const EncodedStream& s, F offset) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i + 1 < s.starts.size(); ++i) {
    const std::size_t start = s.starts[i];
    const std::size_t size = s.starts[i + 1] - start;
    const std::size_t at = offset(s.metaSizes[i], size);
    if (at > 0 && at < size) cuts.push_back(start + at);
    cuts.push_back(start + size);
  }
  return cuts;
}

const Cuts kCuts[] = {
    {"AllInOneWrite",
     [](const EncodedStream& s) { return std::vector<std::size_t>{s.bytes.size()}; }},
    {"EachFrameInAWriteOfItsOwn",
     [](const EncodedStream& s) {
       return PerFrame(s, [](std::size_t, std::size_t) { return 0; });
     }},
    {"InsideTheLengthField",
     [](const EncodedStream& s) {
       return PerFrame(s, [](std::size_t, std::size_t) -> std::size_t { return 2; });
     }},
    {"InsideTheMetaLengthField",
     [](const EncodedStream& s) {
       return PerFrame(s, [](std::size_t, std::size_t) -> std::size_t { return 14; });
     }},
    {"InsideTheMeta",
     [](const EncodedStream& s) {
       return PerFrame(s, [](std::size_t meta, std::size_t) { return 16 + meta / 2; });
     }},
    {"RightAfterTheMeta",
     [](const EncodedStream& s) {
       return PerFrame(s, [](std::size_t meta, std::size_t) { return 16 + meta; });
     }},
    {"InsideThePayload",
     [](const EncodedStream& s) {
       return PerFrame(s, [](std::size_t meta, std::size_t size) {
         return 16 + meta + (size - 16 - meta) / 2;
       });
     }},
    {"OneByteBeforeTheEnd",
     [](const EncodedStream& s) {
       return PerFrame(s, [](std::size_t, std::size_t size) { return size - 1; });
     }},
    {"ByteByByteThroughACachedFrame",
     [](const EncodedStream& s) {
       std::vector<std::size_t> cuts;
       for (std::size_t at = s.starts[1] + 1; at <= s.starts[2]; ++at) cuts.push_back(at);
       cuts.push_back(s.bytes.size());
       return cuts;
     }},
};

void PrintTo(const Cuts& c, std::ostream* os) { *os << c.name; }

class SplitStreamTest : public ::testing::TestWithParam<std::tuple<Transport, Cuts>> {};

TEST_P(SplitStreamTest, EveryPayloadByteReachesTheLocalServiceInOrder) {
  VisitorRig rig(std::get<0>(GetParam()));
  auto visitor = rig.StartVisitor();
  auto connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();

  const auto stream = EncodeStream();
  auto received =
      std::async(std::launch::async, [&] { return visitor.service->Read(stream.payloads.size()); });
  std::size_t from = 0;
  for (std::size_t to : std::get<1>(GetParam()).at(stream)) {
    ASSERT_TRUE(rig.SendToProxy(std::span(stream.bytes).subspan(from, to - from)))
        << "the write ending at offset " << to;
    from = to;
  }
  ASSERT_EQ(from, stream.bytes.size());
  auto got = received.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(SameBytes(testing::Text(*got), stream.payloads));
  EXPECT_TRUE(rig.proxy->IsActive());
}

INSTANTIATE_TEST_SUITE_P(Writes, SplitStreamTest,
                         ::testing::Combine(::testing::Values(Transport::Tcp, Transport::Tls),
                                            ::testing::ValuesIn(kCuts)),
                         [](const auto& info) {
                           return testing::TransportName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param).name;
                         });

// The server sends faster than the local service reads: writes to the local
// connection wait, and the read buffer they come from must stay untouched
// meanwhile, whether the local connection joined the proxy's loop or not.
class SlowLocalServiceTest : public ::testing::TestWithParam<bool> {};

TEST_P(SlowLocalServiceTest, GetsEveryByteOfAFastServer) {
  const bool movable = GetParam();
  VisitorRig rig;
  auto visitor = rig.StartVisitor(VisitorRig::Local::Tcp, movable);
  auto connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_EQ(visitor.handler->strand() == rig.proxy->strand(),
            movable && testing::SocketsCanChangeLoops(asio::ip::tcp::v4()));

  const std::string meta = MetaText(VisitorMeta());
  constexpr int kFrames = 96;
  constexpr std::size_t kPayload = 65536;
  std::string want;
  proto::Bytes all;
  for (int i = 0; i < kFrames; ++i) {
    const std::string payload = Pattern(kPayload - static_cast<std::size_t>(i), 100 + i);
    want += payload;
    const auto frame = RawFrame(proto::Message_DATA, meta, payload);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  auto sent = std::async(std::launch::async, [&] { return rig.server->Send(all); });
  // Small reads: the client's writes to the local service fill its socket
  // and wait while the server keeps sending.
  std::string got;
  while (got.size() < want.size()) {
    auto chunk = visitor.service->Read(std::min<std::size_t>(4096, want.size() - got.size()));
    ASSERT_TRUE(chunk) << chunk.error().message() << " after " << got.size() << " bytes";
    got += testing::Text(*chunk);
  }
  ASSERT_TRUE(sent.get());
  EXPECT_TRUE(SameBytes(got, want));
}

INSTANTIATE_TEST_SUITE_P(LocalConnection, SlowLocalServiceTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "OnTheProxysLoop" : "OnItsOwnLoop");
                         });

// The first DATA of an HTTP visitor is offered to the request capture. When
// its meta equals the cached one (a server that gives a new visitor the
// previous one's identifiers, while the proxy connection keeps the cached
// meta across visitors) the bytes offered come straight from the read
// buffer; either way the captured request keeps its own bytes however the
// buffer is used afterwards.
TEST(CaptureFromTheReadBufferTest, ACapturedRequestKeepsItsBytesWhileLaterReadsReuseTheBuffer) {
  auto& captured = inspect::globalRequestBuffer();
  captured.Clear();
  VisitorRig rig;
  const auto meta = VisitorMeta("ch-http", "203.0.113.5", "HTTP");
  const std::string metaText = MetaText(meta);

  const std::string first = "GET /first HTTP/1.1\r\nHost: example.test\r\n\r\n";
  auto one = rig.StartVisitor(VisitorRig::Local::Tcp, true, meta);
  ASSERT_TRUE(rig.server->ReceiveFrame());
  ASSERT_TRUE(rig.SendToProxy(RawFrame(proto::Message_DATA, metaText, first)));
  ASSERT_TRUE(rig.SendToProxy(RawFrame(proto::Message_DISCONNECTED, metaText)));
  auto oneGot = one.service->ReadToEnd();
  ASSERT_TRUE(oneGot) << oneGot.error().message();
  EXPECT_EQ(testing::Text(*oneGot), first);
  ASSERT_TRUE(Eventually([&] { return rig.pool->IdleCount() == 1; }));

  const std::string second =
      "POST /second HTTP/1.1\r\nHost: example.test\r\nContent-Length: 4\r\n\r\nbody";
  auto two = rig.StartVisitor(VisitorRig::Local::Tcp, true, meta);
  ASSERT_TRUE(rig.server->ReceiveFrame());
  ASSERT_TRUE(rig.SendToProxy(RawFrame(proto::Message_DATA, metaText, second)));
  ASSERT_TRUE(Eventually([&] { return captured.GetAll().size() == 2; }));
  // Later reads of the same length put other bytes where the request was.
  std::string want = second;
  for (int i = 0; i < 8; ++i) {
    std::string later = Pattern(second.size(), 7 + i);
    later.replace(0, 4, "GET ");
    ASSERT_TRUE(rig.SendToProxy(RawFrame(proto::Message_DATA, metaText, later)));
    want += later;
  }
  const std::string big = Pattern(300000, 99);
  ASSERT_TRUE(rig.SendToProxy(RawFrame(proto::Message_DATA, metaText, big)));
  want += big;
  ASSERT_TRUE(rig.SendToProxy(RawFrame(proto::Message_DISCONNECTED, metaText)));
  auto twoGot = two.service->ReadToEnd();
  ASSERT_TRUE(twoGot) << twoGot.error().message();
  EXPECT_TRUE(SameBytes(testing::Text(*twoGot), want));

  std::vector<std::string> raw;
  for (const auto& r : captured.GetAll()) raw.emplace_back(r.RawRequest.view());
  EXPECT_THAT(raw, ::testing::UnorderedElementsAre(first, second));
  captured.Clear();
}

}  // namespace
}  // namespace quobel::tunnel

namespace quobel::tunnel {
namespace {

// The DATA frames that arrive together for a UDP visitor go to the local
// service in one system call where the platform has one; each is still one
// datagram, whole and in order, and a frame of another kind between them, or
// the DISCONNECTED that ends the visit, comes after the datagrams before it.
struct DatagramBurstCase {
  const char* name;
  bool movable;  // false: the local connection stays on its own loop
};

const DatagramBurstCase kDatagramBurstCases[] = {
    {"OnTheProxysLoop", true},
    {"OnItsOwnLoop", false},
};

void PrintTo(const DatagramBurstCase& c, std::ostream* os) { *os << c.name; }

class DataBurstToUdpServiceTest : public ::testing::TestWithParam<DatagramBurstCase> {};

TEST_P(DataBurstToUdpServiceTest, EveryDataFrameIsOneDatagramInOrder) {
  VisitorRig rig;
  const auto meta = VisitorMeta("ch-1", "203.0.113.9", "UDP");
  auto visitor = rig.StartVisitor(VisitorRig::Local::Udp, GetParam().movable, meta);
  auto connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_EQ(connected->Type, proto::Message_CONNECTED);

  const std::string text = MetaText(meta);
  std::vector<std::string> want;
  proto::Bytes all;
  auto add = [&](const proto::Bytes& frame) { all.insert(all.end(), frame.begin(), frame.end()); };
  // Small enough together for the local service's default receive buffer.
  for (int i = 0; i < 40; ++i) {
    want.push_back(Pattern(1 + static_cast<std::size_t>(i) * 37, 300 + i));
    add(RawFrame(proto::Message_DATA, text, want.back()));
    // A KEEPALIVE in the middle, and a DATA whose meta is decoded in full
    // (the same fields, in a text that differs from the cached one).
    if (i == 15) add(RawFrame(proto::Message_KEEPALIVE, MetaText({})));
    if (i == 25) {
      want.push_back("decoded in full");
      add(RawFrame(proto::Message_DATA, Replaced(text, "\"remoteIp\"", "\"REMOTEIP\""),
                   want.back()));
    }
  }
  add(RawFrame(proto::Message_DISCONNECTED, text));
  ASSERT_TRUE(rig.SendToProxy(all));

  for (std::size_t i = 0; i < want.size(); ++i) {
    auto got = visitor.udp->Receive();
    ASSERT_TRUE(got) << got.error().message() << " at datagram " << i;
    ASSERT_TRUE(SameBytes(*got, want[i])) << "datagram " << i;
  }
  EXPECT_TRUE(Eventually([&] { return !visitor.handler->IsActive(); }));
  EXPECT_TRUE(Eventually([&] { return rig.pool->IdleCount() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(LocalConnection, DataBurstToUdpServiceTest,
                         ::testing::ValuesIn(kDatagramBurstCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A burst from the local UDP service goes to the server in writes of at most
// one TLS record, the frame that would overfill one beginning the next: each
// datagram is still one DATA frame, whole and in order, wherever the writes
// are cut.
TEST(DatagramBurstFromUdpServiceTest, EveryDatagramIsOneDataFrameInOrder) {
  VisitorRig rig;
  const auto meta = VisitorMeta("ch-1", "203.0.113.9", "UDP");
  auto visitor = rig.StartVisitor(VisitorRig::Local::Udp, true, meta);
  auto connected = rig.server->ReceiveFrame();
  ASSERT_TRUE(connected) << connected.error().message();
  ASSERT_EQ(connected->Type, proto::Message_CONNECTED);

  // Sizes that do not divide a record, and one datagram larger than a record,
  // all waiting in the socket while the loop is held: read in bursts.
  std::promise<void> release;
  std::promise<void> held;
  asio::post(visitor.handler->strand(), [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    want.push_back(Pattern(i == 30 ? 20000 : 900 + static_cast<std::size_t>(i) * 17, 500 + i));
    EXPECT_TRUE(visitor.udp->Send(want.back()));
  }
  release.set_value();
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto got = rig.server->ReceiveFrame();
    ASSERT_TRUE(got) << got.error().message() << " at datagram " << i;
    ASSERT_EQ(got->Type, proto::Message_DATA) << "datagram " << i;
    ASSERT_TRUE(SameBytes(testing::Text(got->Data), want[i])) << "datagram " << i;
  }
}

}  // namespace
}  // namespace quobel::tunnel

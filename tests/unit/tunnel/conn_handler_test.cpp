#include "tunnel/conn_handler.h"

#include <gtest/gtest.h>

#include <atomic>

#include "log/log.h"
#include "tunnel/idle_memory.h"
#include "tunnel_test_support.h"

namespace quobel::tunnel {
namespace {

using testing::Eventually;
using testing::Frame;
using testing::RecordingHandler;
using testing::TcpPair;

std::string Text(const proto::Bytes& b) { return std::string(b.begin(), b.end()); }

class ConnHandlerTest : public ::testing::Test {
 protected:
  Runtime runtime_{2};
  std::shared_ptr<ConnHandler> handler_ = std::make_shared<ConnHandler>(runtime_.executor());
  std::shared_ptr<RecordingHandler> mh_ = std::make_shared<RecordingHandler>();
  std::unique_ptr<TcpPair> pair_ = std::make_unique<TcpPair>(handler_->strand());

  void StartLoop() {
    asio::co_spawn(handler_->strand(), handler_->Listen(pair_->conn, mh_), asio::detached);
    ASSERT_TRUE(Eventually([&] { return mh_->connSuccesses() == 1; }));
  }
  // Sends bytes and waits until the loop has decoded them once more.
  void SendAndWaitRead(const proto::Bytes& bytes) {
    const int before = mh_->decodes();
    pair_->Send(bytes);
    ASSERT_TRUE(Eventually([&] { return mh_->decodes() > before; }));
  }
};

TEST_F(ConnHandlerTest, FrameArrivingInThreeReadsIsDeliveredOnceAfterTheThird) {
  StartLoop();
  const auto frame = Frame(proto::Message_DATA, "hello, visitor");
  SendAndWaitRead(proto::Bytes(frame.begin(), frame.begin() + 3));
  SendAndWaitRead(proto::Bytes(frame.begin() + 3, frame.begin() + 100));
  EXPECT_TRUE(mh_->messages().empty());
  SendAndWaitRead(proto::Bytes(frame.begin() + 100, frame.end()));
  ASSERT_TRUE(Eventually([&] { return mh_->messages().size() == 1; }));
  EXPECT_EQ(Text(mh_->messages()[0].Data), "hello, visitor");
}

TEST_F(ConnHandlerTest, FramesOfOneReadAreDeliveredInOrderAndAPartialOneWaits) {
  StartLoop();
  proto::Bytes bytes = Frame(proto::Message_DATA, "one");
  const auto second = Frame(proto::Message_DATA, "two");
  const auto third = Frame(proto::Message_DATA, "three");
  bytes.insert(bytes.end(), second.begin(), second.end());
  bytes.insert(bytes.end(), third.begin(), third.begin() + 20);
  SendAndWaitRead(bytes);
  ASSERT_TRUE(Eventually([&] { return mh_->messages().size() == 2; }));
  SendAndWaitRead(proto::Bytes(third.begin() + 20, third.end()));
  ASSERT_TRUE(Eventually([&] { return mh_->messages().size() == 3; }));
  const auto got = mh_->messages();
  EXPECT_EQ(Text(got[0].Data), "one");
  EXPECT_EQ(Text(got[1].Data), "two");
  EXPECT_EQ(Text(got[2].Data), "three");
}

// The wait of a TCP connection reads up to 1 KiB itself and takes the rest
// after it: sends just under, at and over that size, and over twice it, each
// arrive whole, and a frame split right after those first bytes waits for its end.
TEST_F(ConnHandlerTest, SendsAroundTheSizeTheWaitReadsArriveWhole) {
  StartLoop();
  const std::size_t overhead = Frame(proto::Message_DATA).size();
  std::size_t delivered = 0;
  for (const std::size_t size : {1023u, 1024u, 1025u, 2055u, 200000u}) {
    SCOPED_TRACE(size);
    std::string payload(size - overhead, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    pair_->Send(Frame(proto::Message_DATA, payload));
    ASSERT_TRUE(Eventually([&] { return mh_->messages().size() == delivered + 1; }));
    EXPECT_EQ(Text(mh_->messages()[delivered].Data), payload);
    ++delivered;
  }
  const auto frame = Frame(proto::Message_DATA, std::string(3000, 'x'));
  SendAndWaitRead(proto::Bytes(frame.begin(), frame.begin() + 1024));
  EXPECT_EQ(mh_->messages().size(), delivered);
  pair_->Send(proto::Bytes(frame.begin() + 1024, frame.end()));
  ASSERT_TRUE(Eventually([&] { return mh_->messages().size() == delivered + 1; }));
  EXPECT_EQ(Text(mh_->messages()[delivered].Data), std::string(3000, 'x'));
  EXPECT_TRUE(handler_->IsActive());
}

TEST_F(ConnHandlerTest, AfterADecodeErrorTheNextBytesStartANewFrame) {
  StartLoop();
  // A total length of 8 is a decode error, not "not full".
  SendAndWaitRead(proto::Bytes{0, 0, 0, 8, 0, 0, 0, 7, 0, 0, 0, 2});
  SendAndWaitRead(Frame(proto::Message_DATA, "after"));
  ASSERT_TRUE(Eventually([&] { return mh_->messages().size() == 1; }));
  EXPECT_EQ(Text(mh_->messages()[0].Data), "after");
  EXPECT_TRUE(handler_->IsActive());
}

// A frame one byte longer than the cap: held whole but one byte, its start
// (exactly the cap) must wait for the last byte and then be delivered.
TEST_F(ConnHandlerTest, ExactlyTheCapIsStillHeldAndAFrameOfItsSizeArrives) {
  StartLoop();
  proto::Bytes frame(MaxReadBufSize + 1, 0);
  const auto total = static_cast<std::uint32_t>(frame.size() - 4);
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
  frame[7] = proto::Message_DATA;
  frame[11] = proto::SerialTypeJson;  // meta length 0: the data is skipped
  pair_->Send(proto::Bytes(frame.begin(), frame.end() - 1));
  ASSERT_TRUE(Eventually([&] { return mh_->lastUnread() == MaxReadBufSize; }));
  pair_->Send(proto::Bytes{frame.back()});
  ASSERT_TRUE(Eventually([&] { return mh_->messages().size() == 1 || mh_->connErrors() > 0; }));
  EXPECT_EQ(mh_->connErrors(), 0) << "exactly the cap is still allowed";
  ASSERT_EQ(mh_->messages().size(), 1u);
  EXPECT_EQ(mh_->messages()[0].Type, proto::Message_DATA);
  EXPECT_TRUE(handler_->IsActive());
}

TEST_F(ConnHandlerTest, HeldBytesAboveTheCapCloseTheConnection) {
  StartLoop();
  // The header announces a frame far bigger than what is sent.
  proto::Bytes big(MaxReadBufSize + 1, 0);
  big[0] = 0x7f;
  pair_->Send(big);
  ASSERT_TRUE(Eventually([&] { return mh_->connErrors() == 1; }));
  EXPECT_FALSE(handler_->IsActive());
  EXPECT_TRUE(mh_->messages().empty());
}

TEST_F(ConnHandlerTest, EndOfStreamEndsTheLoopAndLaterWritesSendNothing) {
  StartLoop();
  pair_->peer.shutdown(asio::socket_base::shutdown_send);
  ASSERT_TRUE(Eventually([&] { return mh_->connErrors() == 1; }));
  EXPECT_FALSE(handler_->IsActive());
  const auto writeTime = handler_->WriteTime();
  proto::Message m;
  m.Type = proto::Message_KEEPALIVE;
  handler_->Write(&m);
  EXPECT_EQ(handler_->WriteTime(), writeTime);
  // The connection was closed: the peer reads end of stream, nothing else.
  std::uint8_t byte;
  std::error_code ec;
  pair_->peer.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

// Notes how many holds on the free-memory release are alive while ConnError
// runs.
class EndingHandler : public RecordingHandler {
 public:
  awaitable<void> ConnError(ConnHandlerPtr handler) override {
    inUseDuringConnError_.store(InUseCount());
    co_await RecordingHandler::ConnError(std::move(handler));
  }
  int inUseDuringConnError() const { return inUseDuringConnError_.load(); }

 private:
  std::atomic<int> inUseDuringConnError_{-1};
};

// A server connection's ConnError pauses with its TLS state still held; the
// release of free memory after a burst must wait for it, or the burst's
// memory is freed after the release and stays resident.
TEST_F(ConnHandlerTest, AnEndingConnectionHoldsBackTheMemoryReleaseUntilConnErrorReturns) {
  auto mh = std::make_shared<EndingHandler>();
  asio::co_spawn(handler_->strand(), handler_->Listen(pair_->conn, mh), asio::detached);
  ASSERT_TRUE(Eventually([&] { return mh->connSuccesses() == 1; }));
  pair_->peer.shutdown(asio::socket_base::shutdown_send);
  ASSERT_TRUE(Eventually([&] { return mh->connErrors() == 1; }));
  EXPECT_EQ(mh->inUseDuringConnError(), 1);
  EXPECT_TRUE(Eventually([] { return InUseCount() == 0; }));
}

TEST_F(ConnHandlerTest, WritesArriveWholeAndInOrderFromManyThreads) {
  StartLoop();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  const std::string payload(3000, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        proto::Message m;
        m.Type = proto::Message_DATA;
        m.Meta.ChannelId = std::to_string(t) + ":" + std::to_string(i);
        m.Data.assign(payload.begin(), payload.end());
        handler_->Write(&m);
      }
    });
  }
  for (auto& w : writers) w.join();
  // Read every frame back on the peer and check each thread's order.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    auto header = pair_->Receive(4);
    const std::size_t total = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                              (std::size_t{header[2]} << 8) | header[3];
    auto body = pair_->Receive(total);
    header.insert(header.end(), body.begin(), body.end());
    proto::ByteReader reader{header, 0};
    auto m = proto::DecodeMessage(&reader);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(Text(m->Data), payload);
    const auto colon = m->Meta.ChannelId.find(':');
    const int t = std::stoi(m->Meta.ChannelId.substr(0, colon));
    EXPECT_EQ(std::stoi(m->Meta.ChannelId.substr(colon + 1)), next[t]++);
  }
}

// A peer that is not reading, behind a small send buffer: a frame handed to
// Write is more than the socket takes at once, so the writer waits for room
// with the rest while the frames queued after it wait their turn.
TEST_F(ConnHandlerTest, AQueuedFrameTheSocketTakesOnlyInPartsArrivesWholeBeforeTheNext) {
  pair_->conn->socket().set_option(asio::socket_base::send_buffer_size(4096));
  StartLoop();
  proto::Message big;
  big.Type = proto::Message_DATA;
  std::string payload(1 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 131 / 7);
  big.Data.assign(payload.begin(), payload.end());
  proto::Message after;
  after.Type = proto::Message_KEEPALIVE;
  handler_->Write(&big);
  handler_->Write(&after);
  const auto first = pair_->ReceiveFrame();
  EXPECT_EQ(first.Type, proto::Message_DATA);
  EXPECT_TRUE(Text(first.Data) == payload) << "the large frame arrived changed";
  EXPECT_EQ(pair_->ReceiveFrame().Type, proto::Message_KEEPALIVE);
}

TEST_F(ConnHandlerTest, ACrashInAHandlerCallEndsOnlyThisLoop) {
  mh_->CrashOn(proto::Message_SERVER_CLOSE);
  StartLoop();
  // A second, healthy connection keeps working.
  auto other = std::make_shared<ConnHandler>(runtime_.executor());
  auto otherMh = std::make_shared<RecordingHandler>();
  TcpPair otherPair(other->strand());
  asio::co_spawn(other->strand(), other->Listen(otherPair.conn, otherMh), asio::detached);

  pair_->Send(Frame(proto::Message_SERVER_CLOSE, "bye"));
  ASSERT_TRUE(Eventually([&] { return mh_->connErrors() == 1; }));
  EXPECT_FALSE(handler_->IsActive());

  otherPair.Send(Frame(proto::Message_DATA, "still here"));
  ASSERT_TRUE(Eventually([&] { return otherMh->messages().size() == 1; }));
  EXPECT_TRUE(other->IsActive());
}

TEST_F(ConnHandlerTest, ListenAgainStartsWithAnEmptyBuffer) {
  StartLoop();
  const auto frame = Frame(proto::Message_DATA, "partial");
  SendAndWaitRead(proto::Bytes(frame.begin(), frame.begin() + 10));
  pair_->peer.close();
  ASSERT_TRUE(Eventually([&] { return mh_->connErrors() == 1; }));

  pair_ = std::make_unique<TcpPair>(handler_->strand());
  asio::co_spawn(handler_->strand(), handler_->Listen(pair_->conn, mh_), asio::detached);
  ASSERT_TRUE(Eventually([&] { return mh_->connSuccesses() == 2; }));
  SendAndWaitRead(Frame(proto::Message_DATA, "fresh"));
  ASSERT_TRUE(Eventually([&] { return mh_->messages().size() == 1; }));
  EXPECT_EQ(Text(mh_->messages()[0].Data), "fresh");
}

// A zero-byte read ends a stream, but on UDP it is an empty datagram.
TEST(ConnHandlerUdpTest, AnEmptyDatagramIsDecodedAndTheLoopGoesOn) {
  Runtime runtime(2);
  auto handler = std::make_shared<ConnHandler>(runtime.executor());
  auto mh = std::make_shared<RecordingHandler>();
  asio::io_context peerContext;
  asio::ip::udp::socket peer(peerContext, {asio::ip::address_v4::loopback(), 0});
  asio::ip::udp::socket local(handler->strand(), {asio::ip::address_v4::loopback(), 0});
  local.connect(peer.local_endpoint());
  peer.connect(local.local_endpoint());
  asio::co_spawn(handler->strand(),
                 handler->Listen(std::make_shared<UdpConn>(std::move(local)), mh), asio::detached);
  ASSERT_TRUE(Eventually([&] { return mh->connSuccesses() == 1; }));
  peer.send(asio::buffer(Frame(proto::Message_DATA, "datagram")));
  ASSERT_TRUE(Eventually([&] { return mh->messages().size() == 1; }));
  const int decodes = mh->decodes();
  peer.send(asio::const_buffer(nullptr, 0));
  ASSERT_TRUE(Eventually([&] { return mh->decodes() == decodes + 1; }));
  EXPECT_EQ(mh->lastUnread(), 0u);
  peer.send(asio::buffer(Frame(proto::Message_DATA, "after it")));
  ASSERT_TRUE(Eventually([&] { return mh->messages().size() == 2; }));
  EXPECT_EQ(Text(mh->messages()[1].Data), "after it");
  EXPECT_EQ(mh->connErrors(), 0);
  EXPECT_TRUE(handler->IsActive());
}

}  // namespace
}  // namespace quobel::tunnel

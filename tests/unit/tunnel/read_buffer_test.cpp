// The read loop reuses its receive buffer while data flows and gives it back
// (to a cache of the loop's thread) before it waits. Bytes handed to a
// message handler point into that buffer; they must stay as they were until
// the handler is done with them, however much other connections of the same
// thread read meanwhile.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "data_path_rig.h"
#include "tunnel_test_support.h"

namespace quobel::tunnel {
namespace {

using testing::Eventually;
using testing::Pattern;
using testing::TcpPair;

// Takes the bytes of each read as one message, as the local-service handler
// does, and keeps them as text.
class SinkHandler : public IMessageHandler {
 public:
  awaitable<void> ConnError(ConnHandlerPtr) override { co_return; }
  awaitable<void> ConnSuccess(ConnHandlerPtr) override { co_return; }
  util::Result<Incoming> Decode(proto::ByteReader* reader) override {
    auto bytes = reader->buf.subspan(reader->pos);
    reader->pos = reader->buf.size();
    return Incoming(bytes);
  }
  proto::Bytes Encode(const Outgoing&) override { return {}; }
  awaitable<void> MessageReceived(ConnHandlerPtr, Incoming& in) override {
    const auto bytes = std::get<std::span<const std::uint8_t>>(in);
    co_await Received(bytes);
  }

  std::string Got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 protected:
  virtual awaitable<void> Received(std::span<const std::uint8_t> bytes) {
    Append(bytes);
    co_return;
  }
  void Append(std::span<const std::uint8_t> bytes) {
    std::lock_guard lk(mu_);
    got_.append(bytes.begin(), bytes.end());
  }

 private:
  std::mutex mu_;
  std::string got_;
};

// Holds its first message, suspended inside MessageReceived, until Release;
// then checks that the message's bytes are still the ones it was handed.
class HoldingHandler final : public SinkHandler {
 public:
  bool Holding() const { return holding_.load(); }
  void Release() {
    std::lock_guard lk(mu_);
    asio::post(gate_->get_executor(), [g = gate_] { g->cancel(); });
  }
  bool Checked() const { return checked_.load(); }
  bool IntactAfterTheHold() const { return intact_.load(); }

 protected:
  awaitable<void> Received(std::span<const std::uint8_t> bytes) override {
    if (first_) {
      first_ = false;
      const std::string before(bytes.begin(), bytes.end());
      auto gate = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                       asio::steady_timer::time_point::max());
      {
        std::lock_guard lk(mu_);
        gate_ = gate;
      }
      holding_.store(true);
      co_await gate->async_wait(use_nothrow);
      intact_.store(std::string(bytes.begin(), bytes.end()) == before);
      checked_.store(true);
    }
    Append(bytes);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<asio::steady_timer> gate_;  // guarded by mu_
  bool first_ = true;                         // read loop only
  std::atomic<bool> holding_{false};
  std::atomic<bool> checked_{false};
  std::atomic<bool> intact_{false};
};

TEST(ReadBufferTest, BytesHandedToAMessageStayWhileItIsHandledAndOtherLoopsReuseBuffers) {
  // One loop: both connections share its thread's buffer cache.
  Runtime runtime(1);
  auto held = std::make_shared<ConnHandler>(runtime.executor());
  auto heldMh = std::make_shared<HoldingHandler>();
  TcpPair heldPair(held->strand());
  auto busy = std::make_shared<ConnHandler>(runtime.executor());
  auto busyMh = std::make_shared<SinkHandler>();
  TcpPair busyPair(busy->strand());
  asio::co_spawn(held->strand(), held->Listen(heldPair.conn, heldMh), asio::detached);
  asio::co_spawn(busy->strand(), busy->Listen(busyPair.conn, busyMh), asio::detached);

  const std::string first = Pattern(5000, 1);
  heldPair.Send(first);
  ASSERT_TRUE(Eventually([&] { return heldMh->Holding(); }));
  // More bytes for the held connection wait in its socket meanwhile.
  const std::string later = Pattern(7000, 2);
  heldPair.Send(later);

  // The other connection reads a lot on the same thread, read after read.
  std::string busyWant;
  for (int i = 0; i < 64; ++i) {
    const std::string chunk = Pattern(65536, 10 + i);
    busyPair.Send(chunk);
    busyWant += chunk;
  }
  ASSERT_TRUE(Eventually([&] { return busyMh->Got().size() == busyWant.size(); }));
  EXPECT_EQ(busyMh->Got(), busyWant);

  heldMh->Release();
  ASSERT_TRUE(Eventually([&] { return heldMh->Got().size() == first.size() + later.size(); }));
  ASSERT_TRUE(heldMh->Checked());
  EXPECT_TRUE(heldMh->IntactAfterTheHold()) << "the held message's bytes were overwritten";
  EXPECT_EQ(heldMh->Got(), first + later);
  held->Remove();
  busy->Remove();
}

}  // namespace
}  // namespace quobel::tunnel

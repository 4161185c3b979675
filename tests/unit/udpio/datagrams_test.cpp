// Datagrams sent and received several at a time: each stays one datagram,
// whole, in order and with its source, whatever the slots' layout and however
// many calls the platform needs for them.

#include "udpio/datagrams.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quobel::udpio {
namespace {

using udp = asio::ip::udp;

// Bytes that differ by datagram and by position, so that a datagram cut, joined
// to another or put out of order does not compare equal.
std::string Pattern(std::size_t size, std::size_t seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    s[i] = static_cast<char>((i * 131 + seed * 7919 + (i >> 8)) & 0xff);
  }
  return s;
}

struct BurstCase {
  const char* name;
  std::size_t head;  // of the receiving slots
  bool connected;    // the sender's socket, and so SendDatagrams or SendDatagramsTo
  std::vector<std::size_t> sizes;
};

std::vector<std::size_t> Many(std::size_t n, std::size_t size) { return std::vector(n, size); }

std::vector<std::size_t> RunsOfOneSize() {
  std::vector<std::size_t> sizes = Many(120, 1200);
  for (std::size_t s : {700, 1200, 1200, 0, 1200, 1300, 1300, 1299, 1300, 5, 5, 5}) {
    sizes.push_back(s);
  }
  return sizes;
}

const BurstCase kBurstCases[] = {
    // Around the head's end: all in it, one byte over, the largest datagram.
    {"SplitSlotsAroundTheHead", 2048, false, {0, 1, 1200, 2047, 2048, 2049, 9000, 65507, 3}},
    {"WholeSlots", DatagramSlots::kMaxDatagram, false, {0, 1, 1200, 2049, 65507, 3}},
    {"ConnectedSender", 2048, true, {1200, 0, 4000, 1}},
    // More than one call's worth on both sides.
    {"ManySmallOnes", 2048, false, Many(150, 100)},
    {"ManySmallOnesConnected", DatagramSlots::kMaxDatagram, true, Many(150, 100)},
    // Runs of one size go out as one message each where the platform cuts
    // them into datagrams: a run longer than one message holds, one ended by a
    // shorter datagram, a larger one or an empty one right after a run.
    {"RunsOfOneSize", 2048, false, RunsOfOneSize()},
    {"RunsOfLargeOnes", DatagramSlots::kMaxDatagram, true, Many(7, 30000)},
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class DatagramBatchTest : public ::testing::TestWithParam<BurstCase> {
 protected:
  DatagramBatchTest() : receiver_(io_, {asio::ip::address_v4::loopback(), 0}), sender_(io_) {
    receiver_.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    sender_.open(udp::v4());
    sender_.bind({asio::ip::address_v4::loopback(), 0});
    sender_.set_option(asio::socket_base::send_buffer_size(4 << 20));
    sender_.non_blocking(true);
  }

  // Waits until the receiver has a datagram; false after the time-out.
  bool WaitReadable() {
    bool ready = false;
    receiver_.async_wait(udp::socket::wait_read, [&](std::error_code ec) { ready = !ec; });
    io_.restart();
    io_.run_for(std::chrono::seconds(10));
    if (!ready) {
      receiver_.cancel();
      io_.restart();
      io_.run();
    }
    return ready;
  }

  asio::io_context io_;
  udp::socket receiver_;
  udp::socket sender_;
};

TEST_P(DatagramBatchTest, EachArrivesWholeInOrderWithItsSource) {
  const auto& c = GetParam();
  std::vector<std::string> sent;
  std::vector<asio::const_buffer> bufs;
  for (std::size_t i = 0; i < c.sizes.size(); ++i) sent.push_back(Pattern(c.sizes[i], i));
  for (const auto& s : sent) bufs.emplace_back(s.data(), s.size());

  std::error_code ec;
  std::size_t went = 0;
  if (c.connected) {
    sender_.connect(receiver_.local_endpoint());
    went = SendDatagrams(sender_, bufs, ec);
  } else {
    went = SendDatagramsTo(sender_, receiver_.local_endpoint(), bufs, ec);
  }
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_EQ(went, sent.size());

  DatagramSlots slots(16, c.head);
  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    ASSERT_TRUE(WaitReadable()) << "after " << got.size() << " datagrams";
    const std::size_t n = ReceiveDatagrams(receiver_, slots, ec);
    ASSERT_FALSE(ec) << ec.message();
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(slots.From(i), sender_.local_endpoint()) << "datagram " << got.size();
      std::string bytes(slots.Size(i), '\0');
      EXPECT_EQ(slots.CopyTo(i, asio::buffer(bytes)), bytes.size());
      if (slots.Size(i) <= c.head) {
        const auto data = slots.Data(i);
        EXPECT_EQ(std::string(data.begin(), data.end()), bytes) << "datagram " << got.size();
      }
      got.push_back(std::move(bytes));
    }
  }
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(got[i].size(), sent[i].size()) << "datagram " << i;
    EXPECT_TRUE(got[i] == sent[i]) << "datagram " << i << " differs";
  }
  // Nothing more: the next receive finds the socket empty and says so quietly.
  EXPECT_EQ(ReceiveDatagrams(receiver_, slots, ec), 0u);
  EXPECT_FALSE(ec) << ec.message();
}

INSTANTIATE_TEST_SUITE_P(Layouts, DatagramBatchTest, ::testing::ValuesIn(kBurstCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quobel::udpio

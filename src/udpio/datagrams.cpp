/*
 * Lays out the memory for received datagrams as heads and tails, joins the two when copying one
 * out, and passes both kinds of send to detail::SendBatch.
 */
#include "udpio/datagrams.h"

#include <algorithm>
#include <cstring>

#include "udpio/send_batch.h"

namespace quobel::udpio {

// head_ and tail_ are declared before the arrays and so are set first. A head of kMaxDatagram or
// more leaves tail_ at 0 and allocates no tails.
DatagramSlots::DatagramSlots(std::size_t count, std::size_t head)
    : head_(std::min(head, kMaxDatagram)),
      tail_(kMaxDatagram - head_),
      heads_(new std::uint8_t[count * head_]),
      tails_(tail_ > 0 ? new std::uint8_t[count * tail_] : nullptr),
      sizes_(count),
      from_(count) {}

std::size_t DatagramSlots::CopyTo(std::size_t i, asio::mutable_buffer out) const {
  const std::size_t n = std::min(sizes_[i], out.size());
  if (n == 0) return 0;  // `out` may then have no memory at all
  auto* to = static_cast<std::uint8_t*>(out.data());
  // With 2048-byte heads, a 3000-byte datagram gives 2048 bytes from its head and 952 from its
  // tail.
  const std::size_t first = std::min(n, head_);
  std::memcpy(to, heads_.get() + i * head_, first);
  if (n > first) std::memcpy(to + first, tails_.get() + i * tail_, n - first);
  return n;
}

std::size_t SendDatagrams(asio::ip::udp::socket& socket,
                          std::span<const asio::const_buffer> datagrams, std::error_code& ec) {
  return detail::SendBatch(socket, nullptr, datagrams, ec);
}

std::size_t SendDatagramsTo(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                            std::span<const asio::const_buffer> datagrams, std::error_code& ec) {
  return detail::SendBatch(socket, &to, datagrams, ec);
}

}  // namespace quobel::udpio

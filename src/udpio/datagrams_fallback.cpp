/*
 * Sends and receives UDP datagrams with one socket call each. Both loops first make the socket
 * non-blocking, then run until the datagrams or slots run out or an error stops them, and return
 * how many went through. A socket that would block is no error: the caller sees it in the count.
 */
#include <array>

#include "udpio/datagrams.h"
#include "udpio/send_batch.h"

namespace quobel::udpio {

namespace {

// The platform's own non-blocking mode, so that a send or receive returns
// would_block instead of waiting.
void NonBlocking(asio::ip::udp::socket& socket, std::error_code& ec) {
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
}

}  // namespace

std::size_t detail::SendBatch(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint* to,
                              std::span<const asio::const_buffer> datagrams, std::error_code& ec) {
  ec.clear();
  NonBlocking(socket, ec);
  std::size_t sent = 0;
  for (const auto& d : datagrams) {
    if (ec) break;
    if (to) {
      socket.send_to(d, *to, 0, ec);
    } else {
      socket.send(d, 0, ec);
    }
    if (!ec) ++sent;
  }
  if (ec == asio::error::would_block) ec.clear();
  return sent;
}

bool ReceivesInBatches() { return false; }

std::size_t ReceiveDatagrams(asio::ip::udp::socket& socket, DatagramSlots& slots,
                             std::error_code& ec) {
  ec.clear();
  NonBlocking(socket, ec);
  std::size_t got = 0;
  while (!ec && got < slots.Count()) {
    const auto head = slots.head(got);
    const auto tail = slots.tail(got);
    const std::size_t n = tail.size() > 0
                              ? socket.receive_from(std::array{head, tail}, slots.from_[got], 0, ec)
                              : socket.receive_from(head, slots.from_[got], 0, ec);
    if (ec) break;
    slots.sizes_[got++] = n;
  }
  // An error after at least one datagram is dropped so that the caller takes what arrived: three
  // received and then a failure returns 3 with `ec` clear.
  if (ec == asio::error::would_block || got > 0) ec.clear();
  return got;
}

}  // namespace quobel::udpio

/*
 * Makes one send or receive call per datagram on a socket first switched to non-blocking mode, so
 * a loop stops where it would otherwise wait.
 */
#include "tunnel_server/udp_batch.h"

namespace quobel::tunnel_server {

std::size_t SendDatagramsTo(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                            std::span<const asio::const_buffer> datagrams, asio::error_code& ec) {
  ec.clear();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  std::size_t sent = 0;
  for (const auto& d : datagrams) {
    if (ec) break;
    socket.send_to(d, to, 0, ec);
    if (!ec) ++sent;
  }
  // A full socket shows only as a short count: if 3 of 5 datagrams fit, this returns 3 with no
  // error.
  if (ec == asio::error::would_block) ec.clear();
  return sent;
}

std::size_t ReceiveDatagrams(asio::ip::udp::socket& socket, DatagramSlots& slots,
                             asio::error_code& ec) {
  ec.clear();
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  std::size_t got = 0;
  while (!ec && got < slots.Count()) {
    const std::size_t n = socket.receive_from(
        asio::buffer(slots.bytes_.get() + got * DatagramSlots::kSlotSize, DatagramSlots::kSlotSize),
        slots.from_[got], 0, ec);
    if (ec) break;
    slots.sizes_[got++] = n;
  }
  // An error after the first datagram is dropped, so that the count stands for those already in
  // the slots.
  if (ec == asio::error::would_block || got > 0) ec.clear();
  return got;
}

}  // namespace quobel::tunnel_server

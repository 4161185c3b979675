/*
 * Sends datagrams with one call each and offers no batched receiving.
 */
#include "tunnel/udp_batch.h"

namespace quobel::tunnel {

std::size_t SendDatagramBatch(asio::ip::udp::socket& socket,
                              std::span<const asio::const_buffer> datagrams, std::error_code& ec) {
  ec.clear();
  std::size_t sent = 0;
  for (const auto& d : datagrams) {
    socket.send(d, 0, ec);
    if (ec) break;
    ++sent;
  }
  // A full socket is no failure: the caller sees it as a count below datagrams.size().
  if (ec == asio::error::would_block) ec.clear();
  return sent;
}

std::unique_ptr<ReceivedDatagrams> MakeReceivedDatagrams() { return nullptr; }

}  // namespace quobel::tunnel

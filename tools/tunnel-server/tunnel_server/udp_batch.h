#pragma once

// Internal: several datagrams per system call on an unconnected UDP socket
// where the platform offers it (Linux: recvmmsg and sendmmsg), one call per
// datagram elsewhere. On the socket's loop only.

#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace quobel::tunnel_server {

// Sends each of `datagrams`, in order, to `to`, without waiting, until all
// went, the socket is full, or a send fails. Returns how many went; a failure
// (not a full socket) is left in `ec` and concerns the datagram after them.
std::size_t SendDatagramsTo(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                            std::span<const asio::const_buffer> datagrams, asio::error_code& ec);

// Room for the datagrams of one receive: `count` of them, each up to the
// largest datagram.
class DatagramSlots {
 public:
  static constexpr std::size_t kSlotSize = 64u << 10;
  explicit DatagramSlots(std::size_t count)
      : bytes_(new std::uint8_t[count * kSlotSize]), sizes_(count), from_(count) {}

  std::size_t Count() const { return sizes_.size(); }
  std::span<const std::uint8_t> Data(std::size_t i) const {
    return {bytes_.get() + i * kSlotSize, sizes_[i]};
  }
  const asio::ip::udp::endpoint& From(std::size_t i) const { return from_[i]; }

 private:
  friend std::size_t ReceiveDatagrams(asio::ip::udp::socket&, DatagramSlots&, asio::error_code&);
  // Not cleared: only the bytes of datagrams that arrive are touched.
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::vector<std::size_t> sizes_;
  std::vector<asio::ip::udp::endpoint> from_;
};

// The datagrams that have arrived, into `slots`, without waiting: how many (0
// when none has, or on a failure, left in `ec`; a full count means more may
// be waiting).
std::size_t ReceiveDatagrams(asio::ip::udp::socket& socket, DatagramSlots& slots,
                             asio::error_code& ec);

}  // namespace quobel::tunnel_server

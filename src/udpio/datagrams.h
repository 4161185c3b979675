#pragma once

// Several datagrams per system call on a UDP socket where the platform offers
// it (Linux: recvmmsg and sendmmsg), one call per datagram elsewhere. The
// socket's own thread or strand only; no call waits.

#include <asio/buffer.hpp>
#include <asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

namespace quobel::udpio {

// True where a receive of several datagrams costs one system call.
bool ReceivesInBatches();

// Sends each of `datagrams`, in order, as one datagram on the connected
// `socket`, until all went, the socket is full, or a send fails. Returns how
// many went; a failure (not a full socket) is left in `ec` and concerns the
// datagram after them.
std::size_t SendDatagrams(asio::ip::udp::socket& socket,
                          std::span<const asio::const_buffer> datagrams, std::error_code& ec);
// The same to `to`, on a socket that need not be connected.
std::size_t SendDatagramsTo(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
                            std::span<const asio::const_buffer> datagrams, std::error_code& ec);

// Room for the datagrams of one receive, a slot each. A datagram fills its
// slot's head, and only what does not fit there spills into a tail region of
// its own: with small heads, the datagrams of a burst share a few pages and
// the tails are only touched by large ones. Neither is cleared, so memory that
// no datagram reaches is never made resident.
class DatagramSlots {
 public:
  static constexpr std::size_t kMaxDatagram = 64u << 10;

  // `count` slots; `head` bytes each, and what a datagram of up to
  // kMaxDatagram bytes needs beyond that as its tail.
  DatagramSlots(std::size_t count, std::size_t head);

  std::size_t Count() const { return sizes_.size(); }
  std::size_t Size(std::size_t i) const { return sizes_[i]; }
  const asio::ip::udp::endpoint& From(std::size_t i) const { return from_[i]; }
  // The bytes of datagram `i` where they all lie in its head (always when the
  // head takes kMaxDatagram).
  std::span<const std::uint8_t> Data(std::size_t i) const {
    return {heads_.get() + i * head_, sizes_[i]};
  }
  // Copies datagram `i` into `out`, cut to its size: how many bytes.
  std::size_t CopyTo(std::size_t i, asio::mutable_buffer out) const;

 private:
  friend std::size_t ReceiveDatagrams(asio::ip::udp::socket&, DatagramSlots&, std::error_code&);
  asio::mutable_buffer head(std::size_t i) const { return {heads_.get() + i * head_, head_}; }
  asio::mutable_buffer tail(std::size_t i) const { return {tails_.get() + i * tail_, tail_}; }

  std::size_t head_, tail_;
  std::unique_ptr<std::uint8_t[]> heads_, tails_;
  std::vector<std::size_t> sizes_;
  std::vector<asio::ip::udp::endpoint> from_;
};

// The datagrams that have arrived, into `slots` from the first on, with their
// sources: how many. 0 when none has, or on a failure, left in `ec`; a full
// count means that more may be waiting.
std::size_t ReceiveDatagrams(asio::ip::udp::socket& socket, DatagramSlots& slots,
                             std::error_code& ec);

}  // namespace quobel::udpio

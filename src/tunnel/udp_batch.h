#pragma once

// Several datagrams per system call on a connected UDP socket, where the
// platform offers it (Linux: sendmmsg, recvmmsg); elsewhere one call per
// datagram. On the socket's strand only.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "tunnel/asio_types.h"

namespace quobel::tunnel {

// Sends each of `datagrams`, in order, as one datagram on the connected,
// non-blocking `socket`, until all have gone, the socket is full, or a send
// fails. Returns how many went; a failure (not a full socket) is left in `ec`
// and concerns the datagram after them.
std::size_t SendDatagramBatch(asio::ip::udp::socket& socket,
                              std::span<const asio::const_buffer> datagrams, std::error_code& ec);

// Datagrams received together and not yet handed out.
class ReceivedDatagrams {
 public:
  virtual ~ReceivedDatagrams() = default;
  // One handed out, copied into `buf` (room for the largest datagram): its
  // size; nothing when none is left.
  virtual std::optional<std::size_t> Next(asio::mutable_buffer buf) = 0;
  virtual bool Empty() const = 0;
  // Receives those that have arrived, several at once, without waiting; false
  // when none has (a failure is left for the next read to report). Only when
  // Empty.
  virtual bool Receive(asio::ip::udp::socket& socket) = 0;
};

// Null where the platform receives one datagram per call.
std::unique_ptr<ReceivedDatagrams> MakeReceivedDatagrams();

}  // namespace quobel::tunnel

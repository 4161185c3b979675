#pragma once

// Several datagrams per system call on a connected UDP socket, where the
// platform offers it (Linux: sendmmsg); elsewhere one call per datagram.

#include <cstddef>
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

}  // namespace quobel::tunnel

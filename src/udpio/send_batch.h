#pragma once

// Internal: the platform's send of several datagrams, behind SendDatagrams
// and SendDatagramsTo.

#include "udpio/datagrams.h"

namespace quobel::udpio::detail {

// To `to`, or to the connected peer when it is null.
std::size_t SendBatch(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint* to,
                      std::span<const asio::const_buffer> datagrams, std::error_code& ec);

}  // namespace quobel::udpio::detail

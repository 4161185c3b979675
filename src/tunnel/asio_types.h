#pragma once

// The Asio vocabulary of the data plane.

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl.hpp>

namespace quobel::tunnel {

using asio::awaitable;
using Executor = asio::any_io_executor;
using Strand = asio::strand<Executor>;

// Completion token that hands back the error code instead of throwing.
inline constexpr auto use_nothrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace quobel::tunnel

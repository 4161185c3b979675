#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "tunnel/udp_batch.h"

namespace quobel::tunnel {

namespace {

// Datagrams handed to one sendmmsg call.
constexpr std::size_t kPerCall = 64;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

std::size_t SendDatagramBatch(asio::ip::udp::socket& socket,
                              std::span<const asio::const_buffer> datagrams, std::error_code& ec) {
  ec.clear();
  std::array<iovec, kPerCall> iov{};
  std::array<mmsghdr, kPerCall> msgs{};
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t n = std::min(kPerCall, datagrams.size() - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[sent + i];
      iov[i].iov_base = const_cast<void*>(d.data());
      iov[i].iov_len = d.size();
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r;
    do {
      r = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (!WouldBlock(errno)) ec = std::error_code(errno, asio::error::get_system_category());
      return sent;
    }
    if (r == 0) return sent;
    sent += static_cast<std::size_t>(r);
    // Fewer than asked: the next one would block or fails, which the next
    // call tells.
  }
  return sent;
}

}  // namespace quobel::tunnel

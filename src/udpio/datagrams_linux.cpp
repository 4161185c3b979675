#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "udpio/datagrams.h"
#include "udpio/send_batch.h"

namespace quobel::udpio {

namespace {

// Datagrams of one system call at most.
constexpr std::size_t kPerCall = 64;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

std::error_code LastError() { return {errno, asio::error::get_system_category()}; }

}  // namespace

std::size_t detail::SendBatch(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint* to,
                              std::span<const asio::const_buffer> datagrams, std::error_code& ec) {
  ec.clear();
  std::array<iovec, kPerCall> iov{};
  std::array<mmsghdr, kPerCall> msgs{};
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    const std::size_t n = std::min(kPerCall, datagrams.size() - sent);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& d = datagrams[sent + i];
      iov[i] = {const_cast<void*>(d.data()), d.size()};
      msgs[i] = mmsghdr{};
      if (to) {
        msgs[i].msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to->data()));
        msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to->size());
      }
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int r;
    do {
      r = ::sendmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (!WouldBlock(errno)) ec = LastError();
      return sent;
    }
    if (r == 0) return sent;
    // Fewer than asked: the next one would block or fails, which the next
    // call tells.
    sent += static_cast<std::size_t>(r);
  }
  return sent;
}

bool ReceivesInBatches() { return true; }

std::size_t ReceiveDatagrams(asio::ip::udp::socket& socket, DatagramSlots& slots,
                             std::error_code& ec) {
  ec.clear();
  const std::size_t n = std::min(kPerCall, slots.Count());
  std::array<iovec, 2 * kPerCall> iov{};
  std::array<mmsghdr, kPerCall> msgs{};
  for (std::size_t i = 0; i < n; ++i) {
    const auto head = slots.head(i);
    const auto tail = slots.tail(i);
    iov[2 * i] = {head.data(), head.size()};
    iov[2 * i + 1] = {tail.data(), tail.size()};
    msgs[i].msg_hdr.msg_name = slots.from_[i].data();
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(slots.from_[i].capacity());
    msgs[i].msg_hdr.msg_iov = &iov[2 * i];
    msgs[i].msg_hdr.msg_iovlen = tail.size() > 0 ? 2 : 1;
  }
  int r;
  do {
    r = ::recvmmsg(socket.native_handle(), msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT,
                   nullptr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (!WouldBlock(errno)) ec = LastError();
    return 0;
  }
  const auto got = static_cast<std::size_t>(r);
  for (std::size_t i = 0; i < got; ++i) {
    slots.from_[i].resize(msgs[i].msg_hdr.msg_namelen);
    slots.sizes_[i] = msgs[i].msg_len;
  }
  return got;
}

}  // namespace quobel::udpio

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "tunnel/udp_batch.h"

namespace quobel::tunnel {

namespace {

// Datagrams handed to one sendmmsg call.
constexpr std::size_t kPerCall = 64;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Each datagram lands in a small slot, and only what does not fit in one
// spills into a region of its own: the datagrams of a burst are mostly small,
// and the large regions are never touched by them (allocated, not written,
// so they take no memory).
class MmsgDatagrams final : public ReceivedDatagrams {
 public:
  static constexpr std::size_t kSlots = 16;
  static constexpr std::size_t kSmall = 2048;
  static constexpr std::size_t kLarge = 65536 - kSmall;

  MmsgDatagrams()
      : small_(new std::uint8_t[kSlots * kSmall]), large_(new std::uint8_t[kSlots * kLarge]) {}

  std::optional<std::size_t> Next(asio::mutable_buffer buf) override {
    if (next_ == count_) return std::nullopt;
    const std::size_t i = next_++;
    const std::size_t n = std::min(sizes_[i], buf.size());
    auto* out = static_cast<std::uint8_t*>(buf.data());
    const std::size_t head = std::min(n, kSmall);
    std::memcpy(out, small_.get() + i * kSmall, head);
    if (n > head) std::memcpy(out + head, large_.get() + i * kLarge, n - head);
    return n;
  }
  bool Empty() const override { return next_ == count_; }

  bool Receive(asio::ip::udp::socket& socket) override {
    std::array<iovec, 2 * kSlots> iov{};
    std::array<mmsghdr, kSlots> msgs{};
    for (std::size_t i = 0; i < kSlots; ++i) {
      iov[2 * i] = {small_.get() + i * kSmall, kSmall};
      iov[2 * i + 1] = {large_.get() + i * kLarge, kLarge};
      msgs[i].msg_hdr.msg_iov = &iov[2 * i];
      msgs[i].msg_hdr.msg_iovlen = 2;
    }
    int r;
    do {
      r = ::recvmmsg(socket.native_handle(), msgs.data(), kSlots, MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    next_ = count_ = 0;
    if (r <= 0) return false;
    count_ = static_cast<std::size_t>(r);
    for (std::size_t i = 0; i < count_; ++i) sizes_[i] = msgs[i].msg_len;
    return true;
  }

 private:
  std::unique_ptr<std::uint8_t[]> small_;
  std::unique_ptr<std::uint8_t[]> large_;
  std::array<std::size_t, kSlots> sizes_{};
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

std::unique_ptr<ReceivedDatagrams> MakeReceivedDatagrams() {
  return std::make_unique<MmsgDatagrams>();
}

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

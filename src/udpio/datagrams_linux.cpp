#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "udpio/datagrams.h"
#include "udpio/send_batch.h"

namespace quobel::udpio {

namespace {

// Datagrams of one system call at most.
constexpr std::size_t kPerCall = 64;

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

std::error_code LastError() { return {errno, asio::error::get_system_category()}; }

// A run of datagrams of one size, the last one possibly shorter, goes out as
// one message that the kernel cuts into those datagrams (UDP segmentation):
// the route and, on loopback, the delivery are then walked once per run
// instead of once per datagram. At most this many datagrams per run, and
// bytes of them together, as the kernel allows.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxRunBytes = 60u << 10;

// Off once the platform refused a segmented send: then one message per
// datagram, as without it.
std::atomic<bool> segmenting{true};

// Errors of a segmented send that the same datagrams sent one by one may not
// meet.
bool RefusedRun(int err) {
  return err == EINVAL || err == EMSGSIZE || err == EIO || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

// How many of `datagrams`, from the first, one message takes: a run of equal
// sizes (and a shorter last one), or a lone datagram.
std::size_t RunLength(std::span<const asio::const_buffer> datagrams, bool segment) {
  const std::size_t size = datagrams[0].size();
  if (!segment || size == 0) return 1;
  std::size_t n = 1;
  std::size_t bytes = size;
  while (n < datagrams.size() && n < kMaxSegments) {
    const std::size_t next = datagrams[n].size();
    if (next == 0 || next > size || bytes + next > kMaxRunBytes) break;
    bytes += next;
    ++n;
    if (next < size) break;  // only the last one may be shorter
  }
  return n;
}

// The messages of one sendmmsg: up to kPerCall datagrams, a run per message.
class Messages {
 public:
  // Fills the messages with datagrams from the first of `datagrams`: how many
  // datagrams they hold.
  std::size_t Fill(const asio::ip::udp::endpoint* to, std::span<const asio::const_buffer> datagrams,
                   bool segment) {
    count_ = 0;
    std::size_t taken = 0;
    while (taken < datagrams.size() && taken < kPerCall) {
      const auto rest = datagrams.subspan(taken, std::min(datagrams.size(), kPerCall) - taken);
      const std::size_t n = RunLength(rest, segment);
      mmsghdr& m = msgs_[count_];
      m = mmsghdr{};
      if (to) {
        m.msg_hdr.msg_name = const_cast<void*>(static_cast<const void*>(to->data()));
        m.msg_hdr.msg_namelen = static_cast<socklen_t>(to->size());
      }
      for (std::size_t i = 0; i < n; ++i) {
        iov_[taken + i] = {const_cast<void*>(rest[i].data()), rest[i].size()};
      }
      m.msg_hdr.msg_iov = &iov_[taken];
      m.msg_hdr.msg_iovlen = n;
      if (n > 1) setSegment(m, count_, static_cast<std::uint16_t>(rest[0].size()));
      runs_[count_++] = n;
      taken += n;
    }
    return taken;
  }

  mmsghdr* data() { return msgs_.data(); }
  std::size_t count() const { return count_; }
  // The datagrams of the first `messages` messages.
  std::size_t Datagrams(std::size_t messages) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < messages; ++i) n += runs_[i];
    return n;
  }
  bool Segmented(std::size_t message) const { return runs_[message] > 1; }

 private:
  void setSegment(mmsghdr& m, std::size_t i, std::uint16_t size) {
    auto& space = control_[i];
    m.msg_hdr.msg_control = space.bytes;
    m.msg_hdr.msg_controllen = sizeof(space.bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(size));
    std::memcpy(CMSG_DATA(c), &size, sizeof(size));
  }

  struct Control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  std::array<iovec, kPerCall> iov_{};
  std::array<mmsghdr, kPerCall> msgs_{};
  std::array<Control, kPerCall> control_{};
  std::array<std::size_t, kPerCall> runs_{};
  std::size_t count_ = 0;
};

// Sends every one of `datagrams` as far as the socket takes them, runs as one
// message each when `segment`; see SendBatch.
std::size_t SendAll(int fd, const asio::ip::udp::endpoint* to,
                    std::span<const asio::const_buffer> datagrams, bool segment,
                    std::error_code& ec) {
  Messages msgs;
  std::size_t sent = 0;
  while (sent < datagrams.size()) {
    msgs.Fill(to, datagrams.subspan(sent), segment);
    int r;
    do {
      r = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.count()),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      const int err = errno;
      if (WouldBlock(err)) return sent;
      if (!msgs.Segmented(0) || !RefusedRun(err)) {
        ec = LastError();
        return sent;
      }
      // A run that the kernel would not cut (a segment over the route's MTU,
      // or no segmentation on it at all) goes again one datagram per message.
      if (err != EINVAL && err != EMSGSIZE) segmenting.store(false, std::memory_order_relaxed);
      const std::size_t run = msgs.Datagrams(1);
      const std::size_t went = SendAll(fd, to, datagrams.subspan(sent, run), false, ec);
      sent += went;
      if (ec || went < run) return sent;
      continue;
    }
    if (r == 0) return sent;
    // Fewer than asked: the next one would block or fails, which the next
    // call tells.
    sent += msgs.Datagrams(static_cast<std::size_t>(r));
  }
  return sent;
}

}  // namespace

std::size_t detail::SendBatch(asio::ip::udp::socket& socket, const asio::ip::udp::endpoint* to,
                              std::span<const asio::const_buffer> datagrams, std::error_code& ec) {
  ec.clear();
  return SendAll(socket.native_handle(), to, datagrams, segmenting.load(std::memory_order_relaxed),
                 ec);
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

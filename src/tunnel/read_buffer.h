#pragma once

// The receive buffer of one read loop, and the per-thread cache of the large
// buffers it takes. A ReadBuffer belongs to one read loop and is used on that
// loop's thread only; the caches are per thread, emptied from any thread by
// DropCachedReadBuffers (idle_memory.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "tunnel/asio_types.h"

namespace quobel::tunnel {

// The bytes of one read loop: taken by each read, consumed by the decoder.
// While data flows one buffer serves read after read; before the loop waits,
// Park gives it back, so an idle connection holds only the start of an
// incomplete message.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { Release(); }

  std::size_t Held() const { return end_ - begin_; }
  std::span<const std::uint8_t> Data() const { return {buf_.get() + begin_, Held()}; }

  // Room behind the held bytes: at least `least`, up to `most`. Held bytes
  // move to the front, or to a larger buffer, only when the room left is less.
  asio::mutable_buffer Prepare(std::size_t least, std::size_t most);
  void Commit(std::size_t n) { end_ += n; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // A few held bytes move to a buffer of exactly their size, so that they do
  // not keep the large receive buffer alive. The start of a large frame stays
  // where it is: in a stream of large frames every read ends inside one, and
  // the wait is then mostly short, so moving it out and back in at every wait
  // would copy a good part of the stream twice more.
  void Park();
  void Clear() { Release(); }

 private:
  void Release();

  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace quobel::tunnel

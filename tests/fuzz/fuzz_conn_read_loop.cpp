// The read loop of a server connection (ConnHandler::Listen with the decoder
// of ProxyMessageHandler) fed one input as the frame stream a server sends,
// cut into reads at arbitrary points. Checks that every frame that decodes is
// delivered once, in order, and as the stream holds it; that a frame that
// fails inside an intact length costs only itself; and that a delivered frame
// re-encodes to its own bytes wherever its meta text is the canonical one.
//
// Input: byte 0 picks the largest cut, bytes 1-2 seed the cuts, the rest is
// the stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "log/log.h"
#include "proto/message.h"
#include "tunnel/conn.h"
#include "tunnel/conn_handler.h"
#include "tunnel/proxy_message_handler.h"

using namespace quobel;
using namespace quobel::tunnel;

namespace {

constexpr std::size_t kInputHead = 3;

// Serves the stream in cuts whose sizes follow a small generator; no socket.
class CutConn final : public Conn {
 public:
  CutConn(std::span<const std::uint8_t> stream, std::size_t maxCut, std::uint32_t seed)
      : stream_(stream), maxCut_(maxCut), state_(seed * 2654435761u + 1) {}

  awaitable<std::error_code> WaitReadable() override {
    if (closed_) co_return asio::error::bad_descriptor;
    co_return served_ < stream_.size() ? std::error_code{} : asio::error::eof;
  }
  std::size_t ReadableBytes() override { return 0; }
  awaitable<std::pair<std::error_code, std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    if (closed_) co_return std::pair{asio::error::bad_descriptor, std::size_t{0}};
    if (served_ == stream_.size()) co_return std::pair{asio::error::eof, std::size_t{0}};
    const std::size_t n = std::min({nextCut(), buf.size(), stream_.size() - served_});
    std::memcpy(buf.data(), stream_.data() + served_, n);
    served_ += n;
    co_return std::pair{std::error_code{}, n};
  }
  awaitable<std::error_code> WriteAll(asio::const_buffer) override { co_return std::error_code{}; }
  void Close() override { closed_ = true; }
  std::string RemoteAddress() const override { return {}; }

  // Bytes handed to the loop so far: the held bytes end at this offset.
  std::size_t Served() const { return served_; }

 private:
  std::size_t nextCut() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return 1 + state_ % maxCut_;
  }

  std::span<const std::uint8_t> stream_;
  const std::size_t maxCut_;
  std::uint32_t state_;
  std::size_t served_ = 0;
  bool closed_ = false;
};

// One delivered frame: where it stood in the stream, and what was delivered.
struct Delivery {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::optional<proto::Message> message;  // a frame decoded in full
  proto::Bytes data;                      // else a DATA frame's payload
};

// The real server-side decoder, with a record of what the loop delivers.
class RecordingLoop final : public IMessageHandler {
 public:
  explicit RecordingLoop(const CutConn& conn) : conn_(conn) {}

  util::Result<Incoming> Decode(proto::ByteReader* reader) override {
    const std::size_t before = reader->pos;
    const std::size_t bufferStart = conn_.Served() - reader->buf.size();
    auto in = real_->Decode(reader);
    QUOBEL_FUZZ_CHECK(reader->pos >= before && reader->pos <= reader->buf.size());
    if (in) {
      pending_ = Delivery{bufferStart + before, reader->pos - before, std::nullopt, {}};
    } else if (in.error() == proto::NotFullMessageError) {
      QUOBEL_FUZZ_CHECK(reader->pos == before);
    }
    return in;
  }
  awaitable<void> MessageReceived(ConnHandlerPtr, Incoming& in) override {
    QUOBEL_FUZZ_CHECK(pending_.has_value());
    Delivery d = std::move(*pending_);
    pending_.reset();
    if (auto* m = std::get_if<proto::Message>(&in)) {
      d.message = std::move(*m);
    } else if (auto* f = std::get_if<DataFrame>(&in)) {
      d.data.assign(f->data.begin(), f->data.end());
    } else {
      QUOBEL_FUZZ_CHECK(false && "a server connection delivers frames only");
    }
    deliveries.push_back(std::move(d));
    co_return;
  }
  awaitable<void> ConnSuccess(ConnHandlerPtr) override {
    ++successes;
    co_return;
  }
  awaitable<void> ConnError(ConnHandlerPtr) override {
    ++errors;
    co_return;
  }
  proto::Bytes Encode(const Outgoing&) override { return {}; }

  std::vector<Delivery> deliveries;
  int successes = 0;
  int errors = 0;

 private:
  const CutConn& conn_;
  std::shared_ptr<ProxyMessageHandler> real_ =
      std::make_shared<ProxyMessageHandler>(nullptr, nullptr, "");
  std::optional<Delivery> pending_;
};

std::int32_t Int32At(std::span<const std::uint8_t> s, std::size_t at) {
  return static_cast<std::int32_t>(std::uint32_t{s[at]} << 24 | std::uint32_t{s[at + 1]} << 16 |
                                   std::uint32_t{s[at + 2]} << 8 | std::uint32_t{s[at + 3]});
}

// What the whole stream holds, read in one piece: the frames that decode, up
// to the first broken total length (npos when there is none).
struct Expected {
  std::vector<std::pair<std::size_t, std::size_t>> frames;  // offset, size
  std::size_t brokenAt = std::string::npos;
};

Expected ReadWhole(std::span<const std::uint8_t> stream) {
  Expected e;
  std::size_t pos = 0;
  for (;;) {
    proto::ByteReader reader{stream, pos};
    auto m = proto::DecodeMessage(&reader);
    if (m) {
      e.frames.emplace_back(pos, reader.pos - pos);
      pos = reader.pos;
      continue;
    }
    if (m.error() == proto::NotFullMessageError) return e;
    if (!proto::SkipFrame(&reader)) {
      e.brokenAt = pos;
      return e;
    }
    pos = reader.pos;
  }
}

// The delivery is the frame that stands at its offset, and where the frame's
// meta text is canonical, encoding it again gives the frame's own bytes.
void CheckAgainstStream(const Delivery& d, std::span<const std::uint8_t> stream) {
  proto::ByteReader reader{stream, d.offset};
  auto m = proto::DecodeMessage(&reader);
  QUOBEL_FUZZ_CHECK(m.has_value());
  QUOBEL_FUZZ_CHECK(reader.pos - d.offset == d.size);
  if (d.message) {
    QUOBEL_FUZZ_CHECK(d.message->Type == m->Type);
    QUOBEL_FUZZ_CHECK(d.message->Meta == m->Meta);
    QUOBEL_FUZZ_CHECK(d.message->Data == m->Data);
  } else {
    QUOBEL_FUZZ_CHECK(m->Type == proto::Message_DATA);
    QUOBEL_FUZZ_CHECK(d.data == m->Data);
  }
  const auto frame = stream.subspan(d.offset, d.size);
  const std::int32_t metaLength = Int32At(frame, 12);
  if (Int32At(frame, 8) != proto::SerialTypeJson || metaLength <= 0) return;
  const auto metaText = frame.subspan(16, static_cast<std::size_t>(metaLength));
  const std::string canonical = proto::EncodeMetaJSON(m->Meta);
  if (!std::equal(metaText.begin(), metaText.end(), canonical.begin(), canonical.end())) return;
  auto again = proto::EncodeMessageWithoutGzip(*m);
  QUOBEL_FUZZ_CHECK(again.has_value());
  QUOBEL_FUZZ_CHECK(std::equal(again->begin(), again->end(), frame.begin(), frame.end()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Decode errors are expected here by the thousand.
  log::SetLogLevel(log::Level::Panic);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kInputHead) return 0;
  const std::size_t maxCut = std::size_t{1} << (data[0] % 19);
  const std::uint32_t seed = std::uint32_t{data[1]} << 8 | data[2];
  const std::span<const std::uint8_t> stream(data + kInputHead, size - kInputHead);

  static asio::io_context io;
  auto conn = std::make_shared<CutConn>(stream, maxCut, seed);
  auto loop = std::make_shared<RecordingLoop>(*conn);
  auto handler = std::make_shared<ConnHandler>(io.get_executor());
  asio::co_spawn(handler->strand(), handler->Listen(conn, loop), asio::detached);
  io.restart();
  io.run();

  QUOBEL_FUZZ_CHECK(loop->successes == 1 && loop->errors == 1);
  QUOBEL_FUZZ_CHECK(!handler->IsActive());

  // Up to the first broken length the stream reads the same in any cuts.
  const Expected whole = ReadWhole(stream);
  const auto& got = loop->deliveries;
  QUOBEL_FUZZ_CHECK(got.size() >= whole.frames.size());
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    QUOBEL_FUZZ_CHECK(got[i].offset == whole.frames[i].first);
    QUOBEL_FUZZ_CHECK(got[i].size == whole.frames[i].second);
  }
  // Past it the loop starts again from later reads: frames from there on,
  // each once and in order.
  if (whole.brokenAt == std::string::npos) QUOBEL_FUZZ_CHECK(got.size() == whole.frames.size());
  for (std::size_t i = whole.frames.size(); i < got.size(); ++i) {
    QUOBEL_FUZZ_CHECK(got[i].offset > whole.brokenAt);
    if (i > 0) QUOBEL_FUZZ_CHECK(got[i].offset >= got[i - 1].offset + got[i - 1].size);
  }
  for (const auto& d : got) CheckAgainstStream(d, stream);
  return 0;
}

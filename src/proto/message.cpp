/*
 * Builds and parses the length-prefixed frames of the wire in memory; sending and receiving are
 * left to the callers. The encoders check the sizes, write the total length where one is wanted,
 * and share one helper for the rest, so the layout is written in a single place. DecodeMessage
 * reads the same offsets back from a ByteReader and hands the meta text to DecodeMeta. It moves
 * the reader only on success, so a caller can wait for more bytes and retry, or call SkipFrame to
 * get past a complete frame that does not decode.
 */
#include "proto/message.h"

#include <array>
#include <limits>
#include <string>

#include "util/panic.h"

namespace quobel::proto {

// This map and its reverse below are kept by hand: a new message type needs the enum value and an
// entry in both.
const std::map<std::int32_t, std::string> Message_MessageType_name = {
    {0, "PLACEHOLDER"},      {1, "REGISTER"},        {2, "AUTH"},        {3, "CONNECTED"},
    {4, "DISCONNECTED"},     {5, "DISCONNECTED404"}, {6, "KEEPALIVE"},   {7, "DATA"},
    {8, "STREAM_DATA"},      {9, "STREAM_START"},    {10, "STREAM_END"}, {11, "SERVER_CLOSE"},
    {12, "TYPE_IP_BLOCKED"},
};

const std::map<std::string, std::int32_t> Message_MessageType_value = {
    {"PLACEHOLDER", 0},      {"REGISTER", 1},        {"AUTH", 2},        {"CONNECTED", 3},
    {"DISCONNECTED", 4},     {"DISCONNECTED404", 5}, {"KEEPALIVE", 6},   {"DATA", 7},
    {"STREAM_DATA", 8},      {"STREAM_START", 9},    {"STREAM_END", 10}, {"SERVER_CLOSE", 11},
    {"TYPE_IP_BLOCKED", 12},
};

const util::Error NotFullMessageError("message is not full");

namespace {

// Type, serial type and meta length: the part of totalLength that is not meta or data.
constexpr std::size_t kBodyHeaderSize = 12;
constexpr std::size_t kLengthSize = 4;
// The length is read back as a signed 32-bit number, so a larger body would arrive as a negative
// length.
constexpr std::size_t kMaxBodySize = std::numeric_limits<std::int32_t>::max();

// Shifts an unsigned copy so that negative values give their two's complement bytes: 300 becomes
// 00 00 01 2C, -1 becomes FF FF FF FF.
void putInt32(std::uint8_t* p, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u >> 24);
  p[1] = static_cast<std::uint8_t>(u >> 16);
  p[2] = static_cast<std::uint8_t>(u >> 8);
  p[3] = static_cast<std::uint8_t>(u);
}

std::int32_t getInt32(const std::uint8_t* p) {
  // Each byte is widened to 32 unsigned bits first; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  const std::uint32_t u = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                          (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  return static_cast<std::int32_t>(u);
}

bool fitsInFrame(std::size_t metaSize, std::size_t dataSize) {
  // Subtracts from the limit instead of adding the sizes, because a sum could wrap. The first test
  // keeps the second subtraction from going below zero: a meta of 100 bytes leaves 2147483647 - 12
  // - 100 = 2147483535 for data.
  return metaSize <= kMaxBodySize - kBodyHeaderSize &&
         dataSize <= kMaxBodySize - kBodyHeaderSize - metaSize;
}

util::Error tooLarge(std::size_t metaSize, std::size_t dataSize) {
  return util::Error("message too large: meta " + std::to_string(metaSize) + " bytes, data " +
                     std::to_string(dataSize) + " bytes");
}

// Appends everything after the total length; `out` must already have the room reserved
// so that the payload is copied exactly once.
void appendBody(Bytes& out, std::int32_t type, std::string_view metaJson,
                std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kBodyHeaderSize> header{};
  putInt32(header.data(), type);
  putInt32(header.data() + 4, SerialTypeJson);
  // The cast loses nothing because the callers have all passed fitsInFrame. In a complete frame
  // these three fields sit at offsets 4, 8 and 12.
  putInt32(header.data() + 8, static_cast<std::int32_t>(metaJson.size()));
  out.insert(out.end(), header.begin(), header.end());
  // As bytes: an insert from char iterators would copy byte by byte, and the
  // meta is most of a small frame.
  const auto* meta = reinterpret_cast<const std::uint8_t*>(metaJson.data());
  out.insert(out.end(), meta, meta + metaJson.size());
  out.insert(out.end(), data.data(), data.data() + data.size());
}

}  // namespace

void AppendFrame(Bytes& out, std::int32_t type, std::string_view metaJson,
                 std::span<const std::uint8_t> data) {
  if (!fitsInFrame(metaJson.size(), data.size())) {
    util::Panic(tooLarge(metaJson.size(), data.size()).message());
  }
  const std::size_t body = kBodyHeaderSize + metaJson.size() + data.size();
  out.reserve(out.size() + kLengthSize + body);
  std::array<std::uint8_t, kLengthSize> length{};
  putInt32(length.data(), static_cast<std::int32_t>(body));
  out.insert(out.end(), length.begin(), length.end());
  appendBody(out, type, metaJson, data);
}

void AppendFrameHead(Bytes& out, std::int32_t type, std::string_view metaJson,
                     std::size_t dataSize) {
  if (!fitsInFrame(metaJson.size(), dataSize))
    util::Panic(tooLarge(metaJson.size(), dataSize).message());
  // The length counts data that is not appended here, while the reservation leaves it out. With 50
  // bytes of meta and 1000 of data the length field says 1062 and 66 bytes are added. The caller
  // must then send exactly dataSize bytes, or the receiver looks for the next frame in the wrong
  // place.
  const std::size_t body = kBodyHeaderSize + metaJson.size() + dataSize;
  out.reserve(out.size() + kLengthSize + body - dataSize);
  std::array<std::uint8_t, kLengthSize> length{};
  putInt32(length.data(), static_cast<std::int32_t>(body));
  out.insert(out.end(), length.begin(), length.end());
  appendBody(out, type, metaJson, {});
}

util::Result<Bytes> EncodeMessage(const Message& message) {
  const std::string meta = EncodeMetaJSON(message.Meta);
  // Checked here so that an oversized message comes back as an error; AppendFrame would panic on
  // it.
  if (!fitsInFrame(meta.size(), message.Data.size())) {
    return util::Fail(tooLarge(meta.size(), message.Data.size()));
  }
  util::Result<Bytes> result{tl::in_place};
  result->reserve(kBodyHeaderSize + meta.size() + message.Data.size());
  appendBody(*result, message.Type, meta, message.Data);
  return result;
}

util::Result<Bytes> EncodeMessageWithoutGzip(const Message& message) {
  const std::string meta = EncodeMetaJSON(message.Meta);
  if (!fitsInFrame(meta.size(), message.Data.size())) {
    return util::Fail(tooLarge(meta.size(), message.Data.size()));
  }
  util::Result<Bytes> result{tl::in_place};
  AppendFrame(*result, message.Type, meta, message.Data);
  return result;
}

util::Result<Message> DecodeMessage(ByteReader* reader) {
  if (reader == nullptr) {
    return util::Fail("reader is nil");
  }
  const std::size_t unread = reader->Unread();
  if (unread < kLengthSize) {
    return util::Fail(NotFullMessageError);
  }
  const std::uint8_t* frame = reader->buf.data() + reader->pos;
  // Signed on the wire: a negative length must end up as a decode error below, never as
  // a wait for gigabytes that will not come.
  const std::int32_t totalLength = getInt32(frame);
  // The subtraction cannot wrap after the check above. With a total length of 100 and 60 bytes
  // behind the length field, the caller is told to read more.
  if (totalLength > 0 && unread - kLengthSize < static_cast<std::size_t>(totalLength)) {
    return util::Fail(NotFullMessageError);
  }
  // Compared as signed numbers: against the unsigned constant, -1 would turn into a huge value and
  // pass. From here on the 12 header bytes are known to be in the buffer.
  if (totalLength < static_cast<std::int32_t>(kBodyHeaderSize)) {
    return util::Fail("message total length " + std::to_string(totalLength) + " is below 12");
  }
  const std::size_t frameSize = kLengthSize + static_cast<std::size_t>(totalLength);

  util::Result<Message> result{tl::in_place};
  Message& message = *result;
  message.Type = static_cast<Message_MessageType>(getInt32(frame + 4));
  const std::int32_t metaLength = getInt32(frame + 12);
  // Without meta the message carries its type alone, and the position still moves by the whole
  // frame so that the next one is found.
  if (metaLength == 0) {
    reader->pos += frameSize;
    return result;
  }
  const std::int32_t room = totalLength - static_cast<std::int32_t>(kBodyHeaderSize);
  // Must come before the meta pointer is used. With a total length of 40 the room is 28: a meta of
  // 28 leaves no data, one of 29 is refused.
  if (metaLength < 0 || metaLength > room) {
    return util::Fail("message meta length " + std::to_string(metaLength) + " is outside 0.." +
                      std::to_string(room));
  }
  const std::uint8_t* meta = frame + kLengthSize + kBodyHeaderSize;
  auto decoded = DecodeMeta({meta, static_cast<std::size_t>(metaLength)});
  if (!decoded) {
    return util::Fail(decoded.error());
  }
  message.Meta = std::move(*decoded);
  // Data is whatever the meta leaves: for a total length of 40 and a meta of 20, bytes 36 to 43 of
  // the 44-byte frame.
  message.Data.assign(meta + metaLength, frame + frameSize);
  reader->pos += frameSize;
  return result;
}

bool SkipFrame(ByteReader* reader) {
  if (reader == nullptr || reader->Unread() < kLengthSize) return false;
  const std::int32_t totalLength = getInt32(reader->buf.data() + reader->pos);
  if (totalLength < static_cast<std::int32_t>(kBodyHeaderSize)) return false;
  // The minimum check above has ruled out negative lengths, which this cast would turn into huge
  // ones. The meta length is not looked at, so a frame refused for its meta can still be stepped
  // over.
  if (reader->Unread() - kLengthSize < static_cast<std::size_t>(totalLength)) return false;
  reader->pos += kLengthSize + static_cast<std::size_t>(totalLength);
  return true;
}

}  // namespace quobel::proto

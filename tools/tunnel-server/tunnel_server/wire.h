#pragma once

// The frame header, for the relay paths that build frames in place around a
// socket read instead of copying the payload through proto::AppendFrame:
//   totalLength | type | serialType 2 | metaLength | meta JSON | data

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "proto/message.h"

namespace quobel::tunnel_server::wire {

inline constexpr std::size_t kHeaderSize = 16;
// Fields after totalLength that it counts: type, serial type, meta length.
inline constexpr std::size_t kBodyHeaderSize = 12;
// The client reads at most 256 KiB from its local service per frame; anything far
// beyond is not a frame of this protocol.
inline constexpr std::size_t kMaxBodySize = 16u << 20;
// Visitor bytes go to the client in DATA frames of at most this size.
inline constexpr std::size_t kMaxDataSize = 64u << 10;

inline void PutInt32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t GetInt32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

inline void PutHeader(std::uint8_t* p, std::int32_t type, std::size_t metaSize,
                      std::size_t dataSize) {
  PutInt32(p, static_cast<std::uint32_t>(kBodyHeaderSize + metaSize + dataSize));
  PutInt32(p + 4, static_cast<std::uint32_t>(type));
  PutInt32(p + 8, static_cast<std::uint32_t>(proto::SerialTypeJson));
  PutInt32(p + 12, static_cast<std::uint32_t>(metaSize));
}

// A frame buffer with header and meta written and room for `room` data bytes
// right behind them; Seal fixes the header once the data is in.
inline proto::Bytes NewFrame(std::string_view metaJson, std::size_t room) {
  proto::Bytes frame(kHeaderSize + metaJson.size() + room);
  std::memcpy(frame.data() + kHeaderSize, metaJson.data(), metaJson.size());
  return frame;
}

inline void Seal(proto::Bytes& frame, std::int32_t type, std::size_t metaSize,
                 std::size_t dataSize) {
  frame.resize(kHeaderSize + metaSize + dataSize);
  PutHeader(frame.data(), type, metaSize, dataSize);
}

}  // namespace quobel::tunnel_server::wire

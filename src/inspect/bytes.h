#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quobel::inspect {

// An immutable byte list. Copies share one buffer, so handing out copies of a
// captured request costs no byte copies; the bytes never change after
// construction, which makes sharing across threads safe.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<uint8_t> bytes)
      : data_(bytes.empty() ? nullptr
                            : std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}
  explicit Bytes(std::span<const uint8_t> bytes)
      : Bytes(std::vector<uint8_t>(bytes.begin(), bytes.end())) {}
  explicit Bytes(std::string_view text) : Bytes(std::vector<uint8_t>(text.begin(), text.end())) {}

  const uint8_t* data() const { return data_ ? data_->data() : nullptr; }
  std::size_t size() const { return data_ ? data_->size() : 0; }
  bool empty() const { return size() == 0; }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }

  std::span<const uint8_t> span() const { return {data(), size()}; }
  // The bytes as characters, for text-like use (logs, replay answers).
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size()}; }

  // True when both share one buffer; used to show that copies are cheap.
  bool SharesBufferWith(const Bytes& other) const { return data_ == other.data_; }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> data_;
};

}  // namespace quobel::inspect

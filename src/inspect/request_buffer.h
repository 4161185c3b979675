#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/captured_request.h"
#include "inspect/clock.h"

namespace quobel::inspect {

inline constexpr std::size_t MaxCapturedRequests = 100;

// "YYYYMMDDhhmmss_N": the local time `now`, then the sequence number.
std::string formatID(uint64_t seq, TimePoint now);
inline std::string formatID(uint64_t seq) { return formatID(seq, SystemNow()); }

// The most recent captured requests, oldest first. All operations are
// thread-safe: readers share the lock, Add and Clear hold it alone, and
// callers only ever receive copies.
class RequestBuffer {
 public:
  explicit RequestBuffer(std::size_t maxSize = MaxCapturedRequests, Clock clock = SystemNow);

  RequestBuffer(const RequestBuffer&) = delete;
  RequestBuffer& operator=(const RequestBuffer&) = delete;

  // Stores `req` under the next ID, dropping the oldest beyond maxSize.
  void Add(CapturedRequest req);
  // Copies of every kept request, oldest first; empty when there are none.
  std::vector<CapturedRequest> GetAll() const;
  std::optional<CapturedRequest> GetByID(std::string_view id) const;
  // Forgets every request; the ID sequence goes on where it was.
  void Clear();

  // The buffer's time source, also used for the capture time stamp.
  TimePoint Now() const { return clock_(); }

 private:
  mutable std::shared_mutex mu;
  std::deque<CapturedRequest> requests;
  const std::size_t maxSize;
  uint64_t idSeq = 0;
  const Clock clock_;
};

// The process-wide buffer, created on first use and never replaced.
RequestBuffer& globalRequestBuffer();

}  // namespace quobel::inspect

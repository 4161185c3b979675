/*
 * Keeps a bounded history of captured requests in a deque behind one shared mutex. Add stamps an
 * ID and trims the front, while the readers copy entries out under a shared lock, so their results
 * outlive later trimming.
 */
#include "inspect/request_buffer.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace quobel::inspect {

std::string formatID(uint64_t seq, TimePoint now) {
  return fmt::format("{:%Y%m%d%H%M%S}_{}", ToLocalTime(now).fields, seq);
}

RequestBuffer::RequestBuffer(std::size_t maxSize, Clock clock)
    : maxSize(maxSize), clock_(std::move(clock)) {}

void RequestBuffer::Add(CapturedRequest req) {
  std::unique_lock lock(mu);
  // Counting, stamping and appending under the same exclusive lock keeps sequence numbers distinct
  // and in deque order, even for requests within one second.
  ++idSeq;
  req.ID = formatID(idSeq, clock_());
  requests.push_back(std::move(req));
  while (requests.size() > maxSize) requests.pop_front();
}

std::vector<CapturedRequest> RequestBuffer::GetAll() const {
  std::shared_lock lock(mu);
  return {requests.begin(), requests.end()};
}

std::optional<CapturedRequest> RequestBuffer::GetByID(std::string_view id) const {
  std::shared_lock lock(mu);
  for (const CapturedRequest& r : requests) {
    if (r.ID == id) return r;
  }
  return std::nullopt;
}

void RequestBuffer::Clear() {
  std::unique_lock lock(mu);
  requests.clear();
}

RequestBuffer& globalRequestBuffer() {
  static RequestBuffer buffer;
  return buffer;
}

}  // namespace quobel::inspect

#pragma once

#include <memory>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quobel::util {

// An error value: a message text plus an identity. Copies share the identity,
// so a process-wide error (a sentinel such as "message is not full") is
// recognised by comparing with the sentinel, never by its text. Two errors made
// separately are never equal, even with the same text.
class Error {
 public:
  explicit Error(std::string message)
      : data_(std::make_shared<const std::string>(std::move(message))) {}

  // "context: cause", the way a wrapped error prints.
  static Error Wrap(const std::string& context, const Error& cause) {
    return Error(context + cause.message());
  }

  const std::string& message() const { return *data_; }

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.data_ == b.data_; }

 private:
  std::shared_ptr<const std::string> data_;
};

template <class T>
using Result = tl::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> Fail(const Error& e) { return tl::unexpected<Error>(e); }

}  // namespace quobel::util

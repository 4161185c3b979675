/*
 * Collects log writes in one string under a mutex, and swaps that collector in and out as the
 * logger's output.
 */
#include "support/log_capture.h"

#include "log/log.h"

namespace quobel::testing {

util::Result<std::size_t> LogCapture::Write(std::string_view b) {
  std::lock_guard lk(mu_);
  text_.append(b);
  return b.size();
}

std::string LogCapture::Text() const {
  std::lock_guard lk(mu_);
  return text_;
}

std::size_t LogCapture::Count(std::string_view needle) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  // Resumes after the whole match: "aa" occurs twice in "aaaa".
  for (auto pos = text_.find(needle); pos != std::string::npos;
       pos = text_.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// `capture_` is declared before `previous_`, so it exists when SetOutput receives it.
ScopedLogCapture::ScopedLogCapture() : previous_(log::SetOutput(capture_)) {
  log::SetLogLevel(log::Level::Info);
}

ScopedLogCapture::~ScopedLogCapture() { log::SetOutput(previous_); }

}  // namespace quobel::testing

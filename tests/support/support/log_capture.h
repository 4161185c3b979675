#pragma once

// The logger's output kept in memory, for tests that check log lines.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/writer.h"

namespace quobel::testing {

// Keeps every log write while it is the logger's output.
class LogCapture final : public log::Writer {
 public:
  util::Result<std::size_t> Write(std::string_view b) override;
  std::string Text() const;
  // How many times `needle` occurs in the text, not overlapping.
  std::size_t Count(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Points the logger at a LogCapture at the info threshold while it lives,
// then puts the previous output back.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  LogCapture& operator*() { return *capture_; }
  LogCapture* operator->() { return capture_.get(); }

 private:
  std::shared_ptr<LogCapture> capture_ = std::make_shared<LogCapture>();
  std::shared_ptr<log::Writer> previous_;
};

}  // namespace quobel::testing

#pragma once

// One HTTP(S) exchange on libcurl, streamed through handlers. Certificates are
// verified (against caFile or the system's roots), proxies come from the
// process environment, redirects are followed and only http and https are
// spoken. Transfer blocks the calling thread; any number may run at once on
// different threads.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "util/error.h"

namespace quobel::update {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;           // "Name: value", sent as written
  std::string body;                           // POST only
  std::string caFile;                         // empty: the system's roots
  std::chrono::milliseconds timeout{0};       // the whole exchange; 0: none
  std::chrono::milliseconds stallTimeout{0};  // no byte received for this long; 0: none
  std::size_t bufferSize = 32768;             // the most bytes handed to onData at once
  const std::atomic<bool>* cancel = nullptr;  // aborts the exchange once true
};

// Both run on the calling thread of Transfer. A handler that fails ends the
// exchange with its error; an exception thrown by a handler is rethrown from
// Transfer once the exchange has been torn down.
struct HttpHandlers {
  // The head of the final response (after redirects); contentLength is -1
  // when the response declares none.
  std::function<util::Status(long status, std::int64_t contentLength)> onHead;
  // One piece of the final response's body.
  std::function<util::Status(std::string_view piece)> onData;
};

enum class TransferStage {
  Setup,    // the request could not be made (bad URL, no handle)
  Send,     // failed before the final response head was complete
  Receive,  // failed while the body was arriving
  Handler,  // a handler refused
};

struct TransferFailure {
  TransferStage stage;
  util::Error error;
};

// The status of the final response, or where and why the exchange failed.
tl::expected<long, TransferFailure> Transfer(const HttpRequest& req, const HttpHandlers& handlers);

}  // namespace quobel::update

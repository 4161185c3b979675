#pragma once

// Replaying a captured request, byte for byte, against the local service.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inspect/captured_request.h"
#include "util/error.h"

namespace quobel::toolbox {

struct ReplayResponse {
  int StatusCode = 0;
  std::map<std::string, std::vector<std::string>> Headers;  // canonical name -> values
  std::string Body;
};

struct ReplayTimeouts {
  std::chrono::milliseconds connect{30000};
  // For sending the request and reading the whole answer.
  std::chrono::milliseconds read{30000};
};

// Opens a plain TCP connection to `localAddr` ("host:port"), writes
// `rawRequest` unchanged and reads exactly one HTTP/1.x response, framed as
// the answer to a GET (to a HEAD when the raw request is one: no body); the
// connection is closed afterwards. Errors begin with
// "连接本地服务失败: ", "发送请求失败: ", "读取响应失败: " or "读取响应体失败: ".
// Blocks the calling thread for at most the two time-outs; holds no lock.
util::Result<ReplayResponse> ReplayRequestToLocal(std::span<const uint8_t> rawRequest,
                                                  std::string_view localAddr,
                                                  ReplayTimeouts timeouts = {});

// How a request's raw bytes reach a local address: ReplayRequestToLocal, or a
// stand-in where nothing may leave the process.
using ReplayFunc = std::function<util::Result<ReplayResponse>(std::span<const uint8_t>,
                                                              std::string_view, ReplayTimeouts)>;

// Replays a captured request against its tunnel's LocalAddr through `replay`.
// A capture whose body went on beyond its bytes is refused at once with an
// error beginning "请求未完整捕获，无法重放: ": sending it would leave the
// service waiting for the rest of a body that never comes.
util::Result<ReplayResponse> ReplayCapturedRequest(const inspect::CapturedRequest& req,
                                                   ReplayTimeouts timeouts = {},
                                                   const ReplayFunc& replay = ReplayRequestToLocal);

}  // namespace quobel::toolbox

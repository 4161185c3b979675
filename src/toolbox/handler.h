#pragma once

// What the console does with one request, apart from the sockets: the checks
// that the request head alone decides, then the route table. The server and
// the fuzz target both go through it.

#include <httplib.h>

#include <cstddef>
#include <string_view>

#include "toolbox/guard.h"
#include "toolbox/mux.h"
#include "toolbox/routes.h"

namespace quobel::toolbox {

// Immutable after construction; any number of threads may use it at once.
// The objects that `ctx` references must outlive it.
class ConsoleHandler {
 public:
  // Bodies above `maxBody` bytes are refused.
  ConsoleHandler(std::string_view listenHost, const RouteContext& ctx, std::size_t maxBody);

  ConsoleHandler(const ConsoleHandler&) = delete;
  ConsoleHandler& operator=(const ConsoleHandler&) = delete;

  // Runs on the head, before any byte of the body is read: a foreign Host or
  // Origin (403), a body framed in a way the console does not read (501), a
  // Content-Length that is not a number (400) or above the cap (413). False
  // when `res` holds such a refusal.
  bool CheckHead(const httplib::Request& req, httplib::Response& res) const;

  // The route table, on a request whose body has been read whole.
  void Serve(const httplib::Request& req, httplib::Response& res) const;

  std::size_t MaxBody() const { return maxBody_; }

 private:
  RequestGuard guard_;
  ServeMux mux_;
  std::size_t maxBody_;
};

// True when the request's head announces a body: a Content-Length other than
// 0, or a Transfer-Encoding.
bool AnnouncesBody(const httplib::Request& req);

}  // namespace quobel::toolbox

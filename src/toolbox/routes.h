#pragma once

// The console's route table and its handlers. Handlers run on the server's
// connection threads, many at once; they hold no lock of their own and reach
// the shared stores only through their thread-safe operations.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "inspect/blacklist.h"
#include "inspect/request_buffer.h"
#include "toolbox/custom_request.h"
#include "toolbox/mux.h"
#include "toolbox/replay.h"
#include "toolbox/toolbox_files.h"

namespace quobel::toolbox {

// The calls that leave the process; the fuzz target replaces them.
struct Outbound {
  ReplayFunc replay = ReplayRequestToLocal;
  std::function<util::Result<CustomReplayResponse>(const CustomReplayRequest&,
                                                   std::chrono::milliseconds)>
      send = sendHTTPRequest;
};

// What the handlers work on. Every referenced object must outlive the routes.
struct RouteContext {
  inspect::RequestBuffer& requests;
  inspect::BlacklistStore& blacklist;
  const FileSet& files;
  ReplayTimeouts replay;
  std::chrono::milliseconds customTimeout{30000};
  Outbound outbound;
};

// "/", "/logo.png", "/api/requests", "/api/requests/", "/api/replay/",
// "/api/replay/custom", "/api/blacklist" and "/api/blacklist/".
void RegisterRoutes(ServeMux& mux, const RouteContext& ctx);

void HandlePage(const httplib::Request& req, httplib::Response& res, const FileSet& files);
void HandleLogo(const httplib::Request& req, httplib::Response& res, const FileSet& files);
// "/api/requests": the list, or DELETE to clear it.
void HandleRequestList(const httplib::Request& req, httplib::Response& res,
                       inspect::RequestBuffer& requests);
// "/api/requests/<id>"
void HandleRequestByID(const httplib::Request& req, httplib::Response& res,
                       const inspect::RequestBuffer& requests);
// "/api/replay/<id>"
void HandleReplay(const httplib::Request& req, httplib::Response& res,
                  const inspect::RequestBuffer& requests, ReplayTimeouts timeouts,
                  const Outbound& outbound = {});
// "/api/replay/custom"
void HandleCustomReplay(const httplib::Request& req, httplib::Response& res,
                        std::chrono::milliseconds timeout, const Outbound& outbound = {});

}  // namespace quobel::toolbox

/*
 * Binds the console's paths to handlers that list, clear and replay captured requests, send custom
 * ones, or serve the page and its logo. RegisterRoutes wraps each handler in a lambda that carries
 * what it needs from the context. The POST handlers pass AcceptPostOnly first, and routes with an
 * id resolve it through FindRequest. Both helpers write the error answer themselves, so a caller
 * that gets false or an empty result just returns.
 */
#include "toolbox/routes.h"

#include <optional>
#include <string>
#include <string_view>

#include "toolbox/blacklist_api.h"
#include "toolbox/custom_request.h"
#include "toolbox/response.h"

namespace quobel::toolbox {
namespace {

constexpr std::string_view kRequestPrefix = "/api/requests/";
constexpr std::string_view kReplayPrefix = "/api/replay/";

// `path` must start with `prefix`, as the mux pattern of the route ensures; only the prefix's
// length is used here. The result is a view into `path`.
std::string_view afterPrefix(const std::string& path, std::string_view prefix) {
  return std::string_view(path).substr(prefix.size());
}

void writeFile(httplib::Response& res, std::span<const uint8_t> bytes,
               std::string_view contentType) {
  res.set_header("Content-Type", std::string(contentType));
  res.status = 200;
  res.body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Json messageObject(std::string_view message) {
  Json body = Json::object();
  body["message"] = std::string(message);
  return body;
}

}  // namespace

void HandlePage(const httplib::Request& req, httplib::Response& res, const FileSet& files) {
  // The pattern "/" matches whatever the longer patterns leave over, so anything but the root has
  // to be turned away here.
  if (req.path != "/") {
    WritePlainError(res, 404, "404 page not found");
    return;
  }
  auto page = files.ReadFile("toolbox.html");
  if (!page) {
    WritePlainError(res, 500, "internal error");
    return;
  }
  writeFile(res, *page, "text/html; charset=utf-8");
}

void HandleLogo(const httplib::Request&, httplib::Response& res, const FileSet& files) {
  auto logo = files.ReadFile("logo.png");
  if (!logo) {
    WritePlainError(res, 404, "not found");
    return;
  }
  writeFile(res, *logo, "image/png");
}

void HandleRequestList(const httplib::Request& req, httplib::Response& res,
                       inspect::RequestBuffer& requests) {
  SetJSONHeaders(res, "GET, DELETE, OPTIONS");
  if (req.method == "OPTIONS") {
    res.status = 200;
    return;
  }
  if (req.method == "DELETE") {
    requests.Clear();
    WriteJSON(res, 200, messageObject("cleared"));
    return;
  }
  // Reached by any method other than OPTIONS and DELETE. The list starts as an array so that an
  // empty buffer is sent as [] and not as null.
  Json list = Json::array();
  for (const inspect::CapturedRequest& r : requests.GetAll()) list.push_back(r);
  WriteJSON(res, 200, list);
}

namespace {

// The captured request that the path names after `prefix`; answers 400 or 404
// itself when there is none.
std::optional<inspect::CapturedRequest> FindRequest(const std::string& path,
                                                    std::string_view prefix,
                                                    const inspect::RequestBuffer& requests,
                                                    httplib::Response& res) {
  // The id is all that follows the prefix: "/api/requests/42" gives "42", while "/api/requests/"
  // gives an empty id and so a 400.
  std::string_view id = afterPrefix(path, prefix);
  if (id.empty()) {
    WriteJSONError(res, 400, "missing request id");
    return std::nullopt;
  }
  auto found = requests.GetByID(id);
  if (!found) WriteJSONError(res, 404, "request not found");
  return found;
}

// The headers of a POST-only route; answers OPTIONS and other methods itself.
// True when the request is a POST to be handled.
bool AcceptPostOnly(const httplib::Request& req, httplib::Response& res) {
  SetJSONHeaders(res, "POST, OPTIONS");
  if (req.method == "OPTIONS") {
    res.status = 200;
    return false;
  }
  if (req.method != "POST") {
    WriteJSONError(res, 405, "POST only");
    return false;
  }
  return true;
}

}  // namespace

void HandleRequestByID(const httplib::Request& req, httplib::Response& res,
                       const inspect::RequestBuffer& requests) {
  SetJSONHeaders(res);
  auto found = FindRequest(req.path, kRequestPrefix, requests, res);
  if (!found) return;
  // The parentheses matter: with braces, nlohmann::json could take the record as an initializer
  // list and wrap it in a one-element array.
  WriteJSON(res, 200, Json(*found));
}

void HandleReplay(const httplib::Request& req, httplib::Response& res,
                  const inspect::RequestBuffer& requests, ReplayTimeouts timeouts,
                  const Outbound& outbound) {
  // Comes before the lookup, so an OPTIONS request with an unknown id gets 200 and not 404.
  if (!AcceptPostOnly(req, res)) return;
  auto found = FindRequest(req.path, kReplayPrefix, requests, res);
  if (!found) return;
  auto answer = ReplayCapturedRequest(*found, timeouts, outbound.replay);
  // Only a failed exchange becomes a 500. If the local service itself answers 503, this route
  // answers 200 with "status_code": 503.
  if (!answer) {
    WriteJSONError(res, 500, answer.error().message());
    return;
  }
  Json headers = Json::object();
  // The map is sorted by name, which gives the object its sorted keys. Each name holds an array,
  // even for a single value: {"Content-Type": ["text/html"]}.
  for (const auto& [name, values] : answer->Headers) headers[name] = values;
  WriteJSON(res, 200,
            Json{{"body", answer->Body},
                 {"headers", std::move(headers)},
                 {"status_code", answer->StatusCode}});
}

void HandleCustomReplay(const httplib::Request& req, httplib::Response& res,
                        std::chrono::milliseconds timeout, const Outbound& outbound) {
  if (!AcceptPostOnly(req, res)) return;
  // The server has read the whole body before the handler runs; a body that
  // cannot be read is answered there with "failed to read body".
  auto parsed = ParseJSON(req.body);
  if (!parsed) {
    WriteJSONError(res, 400, "invalid JSON: " + parsed.error().message());
    return;
  }
  auto custom = DecodeCustomReplayRequest(*parsed);
  if (!custom) {
    WriteJSONError(res, 400, "invalid JSON: " + custom.error().message());
    return;
  }
  // A 400 from this handler means that nothing was sent; a failure of `send` itself becomes a 500.
  if (custom->URL.empty()) {
    WriteJSONError(res, 400, "url is required");
    return;
  }
  auto answer = outbound.send(*custom, timeout);
  if (!answer) {
    WriteJSONError(res, 500, answer.error().message());
    return;
  }
  WriteJSON(res, 200, ToJSON(*answer));
}

// The lambdas refer to the files, the requests and the blacklist, which must outlive the mux, but
// hold their own copies of the timeouts and of `outbound`.
void RegisterRoutes(ServeMux& mux, const RouteContext& ctx) {
  mux.Handle("/",
             [&files = ctx.files](const auto& req, auto& res) { HandlePage(req, res, files); });
  mux.Handle("/logo.png",
             [&files = ctx.files](const auto& req, auto& res) { HandleLogo(req, res, files); });
  mux.Handle("/api/requests", [&requests = ctx.requests](const auto& req, auto& res) {
    HandleRequestList(req, res, requests);
  });
  mux.Handle("/api/requests/", [&requests = ctx.requests](const auto& req, auto& res) {
    HandleRequestByID(req, res, requests);
  });
  mux.Handle("/api/replay/",
             [&requests = ctx.requests, t = ctx.replay, out = ctx.outbound](
                 const auto& req, auto& res) { HandleReplay(req, res, requests, t, out); });
  // An exact pattern, so it wins over the subtree above and "custom" is not looked up as a request
  // id. With a trailing slash the path falls to that subtree, with the id "custom/".
  mux.Handle("/api/replay/custom",
             [t = ctx.customTimeout, out = ctx.outbound](const auto& req, auto& res) {
               HandleCustomReplay(req, res, t, out);
             });
  auto blacklist = [&store = ctx.blacklist](const auto& req, auto& res) {
    HandleBlacklistAPI(req, res, store);
  };
  mux.Handle("/api/blacklist", blacklist);
  mux.Handle("/api/blacklist/", blacklist);
}

}  // namespace quobel::toolbox

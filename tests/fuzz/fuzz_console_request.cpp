// The console's request handling without sockets: the head checks and the route
// table that the server runs, on a request made of the input. The input reads
// like a small HTTP request:
//
//   POST /api/blacklist?page=2        method and target ("{id}" stands for the
//   Origin: http://localhost:4040     one captured request's id), then header
//                                     lines; a Host header of localhost:4040
//   {"pattern":"10.0.0.0/24"}         unless one is given; after the blank
//                                     line, the body
//
// Replays and custom requests never leave the process: the outbound calls are
// replaced by stand-ins that answer from the request itself.
//
// What must hold for every input: no crash and no undefined behaviour; a
// status is set; a JSON answer is one JSON value and a line feed with <, > and
// & escaped, and an error answer is {"error": text}; the outbound stand-ins are
// reached only by a POST to their own route; a rule that was added is listed.

#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "inspect/blacklist.h"
#include "inspect/request_buffer.h"
#include "toolbox/handler.h"
#include "toolbox/json.h"
#include "toolbox/response.h"
#include "toolbox/server.h"

using namespace quobel;
using namespace quobel::toolbox;

namespace {

struct Outcalls {
  int replays = 0;
  int customs = 0;
};

Outbound standIns(Outcalls& calls) {
  Outbound out;
  out.replay = [&calls](std::span<const uint8_t> raw, std::string_view,
                        ReplayTimeouts) -> util::Result<ReplayResponse> {
    ++calls.replays;
    ReplayResponse r;
    r.StatusCode = 200;
    r.Headers["Content-Type"] = {"text/plain"};
    r.Body.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
    return r;
  };
  out.send = [&calls](const CustomReplayRequest& req,
                      std::chrono::milliseconds) -> util::Result<CustomReplayResponse> {
    ++calls.customs;
    if (req.Method == "FAIL") return util::Fail("Get \"" + req.URL + "\": refused");
    CustomReplayResponse r;
    r.StatusCode = 200;
    r.StatusText = "200 OK";
    for (const auto& [name, value] : req.Headers) r.Headers[name] = value;
    r.Body = req.Method + " " + req.URL + "\n" + req.Body;
    r.Size = static_cast<int64_t>(r.Body.size());
    return r;
  };
  return out;
}

std::string_view nextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The request as httplib hands it over after parsing a head.
httplib::Request requestOf(std::string_view input, const std::string& id) {
  httplib::Request req;
  std::string_view head = input;
  if (auto blank = input.find("\n\n"); blank != std::string_view::npos) {
    head = input.substr(0, blank);
    req.body = std::string(input.substr(blank + 2));
  }
  std::string_view first = nextLine(head);
  const std::size_t space = first.find(' ');
  req.method = std::string(first.substr(0, space));
  std::string target(space == std::string_view::npos ? "/" : first.substr(space + 1));
  for (std::size_t at; (at = target.find("{id}")) != std::string::npos;) {
    target.replace(at, 4, id);
  }
  req.target = target;
  const std::size_t q = target.find('?');
  req.path = httplib::detail::decode_url(target.substr(0, q), false);
  if (q != std::string::npos) httplib::detail::parse_query_text(target.substr(q + 1), req.params);
  while (!head.empty()) {
    std::string_view line = nextLine(head);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    req.headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  }
  if (!req.has_header("Host")) req.set_header("Host", "localhost:4040");
  req.set_header("Content-Length", std::to_string(req.body.size()));
  return req;
}

bool escapedForHTML(const std::string& body) {
  return body.find_first_of("<>&") == std::string::npos;
}

void checkAnswer(const httplib::Response& res) {
  QUOBEL_FUZZ_CHECK(res.status >= 100 && res.status <= 599);
  if (res.get_header_value("Content-Type") != kJSONContentType || res.body.empty()) return;
  QUOBEL_FUZZ_CHECK(res.body.ends_with('\n'));
  QUOBEL_FUZZ_CHECK(escapedForHTML(res.body));
  auto value = ParseJSON(res.body);
  QUOBEL_FUZZ_CHECK(value.has_value());
  QUOBEL_FUZZ_CHECK(EncodeJSON(*value) == res.body);
  if (res.status >= 400) {
    QUOBEL_FUZZ_CHECK(value->is_object() && value->size() == 1);
    QUOBEL_FUZZ_CHECK(value->contains("error") && (*value)["error"].is_string());
  }
}

void checkAddedRuleIsListed(const httplib::Request& req, const httplib::Response& res,
                            const inspect::BlacklistStore& store) {
  if (req.method != "POST" || !req.path.starts_with("/api/blacklist") || res.status != 200) {
    return;
  }
  auto answer = ParseJSON(res.body);
  QUOBEL_FUZZ_CHECK(answer.has_value() && (*answer)["id"].is_string());
  const std::string id = (*answer)["id"];
  bool listed = false;
  for (const auto& rule : store.List()) listed = listed || rule.ID == id;
  QUOBEL_FUZZ_CHECK(listed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  inspect::RequestBuffer requests(inspect::MaxCapturedRequests, [] {
    return inspect::TimePoint(std::chrono::seconds(1700000000));
  });
  inspect::CapturedRequest captured;
  captured.Method = "GET";
  captured.Tunnel.LocalAddr = "127.0.0.1:1";
  captured.RawRequest = inspect::Bytes(std::string_view("GET /<a>&b HTTP/1.1\r\nHost: x\r\n\r\n"));
  requests.Add(captured);
  const std::string id = requests.GetAll().at(0).ID;
  inspect::BlacklistStore blacklist;
  const FileSet files;

  Outcalls calls;
  RouteContext ctx{requests,       blacklist, files, ReplayTimeouts{}, std::chrono::milliseconds(1),
                   standIns(calls)};
  const ConsoleHandler handler("", ctx, ToolboxOptions{}.maxBody);

  const httplib::Request req = requestOf(input, id);
  httplib::Response res;
  if (handler.CheckHead(req, res)) handler.Serve(req, res);
  checkAnswer(res);
  checkAddedRuleIsListed(req, res, blacklist);
  QUOBEL_FUZZ_CHECK(calls.replays + calls.customs <= 1);
  if (calls.replays + calls.customs == 1) QUOBEL_FUZZ_CHECK(req.method == "POST");
  if (calls.replays == 1) QUOBEL_FUZZ_CHECK(req.path == "/api/replay/" + id);
  if (calls.customs == 1) QUOBEL_FUZZ_CHECK(req.path == "/api/replay/custom");
  return 0;
}

/*
 * Settles everything the request head can decide, then hands complete requests to the route table.
 * CheckHead is meant to run before the body is read and leaves a finished error in `res` when it
 * returns false; Serve repeats none of its checks, so the caller has to keep that order.
 */
#include "toolbox/handler.h"

#include <algorithm>
#include <string>

#include "toolbox/response.h"

namespace quobel::toolbox {
namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool sameTokenIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

void refuse(httplib::Response& res, int status, std::string_view message) {
  // Headers set earlier are removed, so the refusal carries only its own.
  res.headers.clear();
  SetJSONHeaders(res);
  WriteJSONError(res, status, message);
}

}  // namespace

ConsoleHandler::ConsoleHandler(std::string_view listenHost, const RouteContext& ctx,
                               std::size_t maxBody)
    : guard_(listenHost), maxBody_(maxBody) {
  RegisterRoutes(mux_, ctx);
}

bool ConsoleHandler::CheckHead(const httplib::Request& req, httplib::Response& res) const {
  if (!guard_.Allow(req, res)) return false;
  if (req.has_header("Transfer-Encoding")) {
    // The reader knows chunked alone; anything else would be read to the end
    // of the connection.
    if (req.get_header_value_count("Transfer-Encoding") != 1 ||
        !sameTokenIgnoringCase(req.get_header_value("Transfer-Encoding"), "chunked")) {
      refuse(res, 501, "unsupported transfer encoding");
      return false;
    }
    // A chunked body passes without a size check, since its head states no total.
    return true;
  }
  if (!req.has_header("Content-Length")) return true;
  const std::string length = req.get_header_value("Content-Length");
  if (req.get_header_value_count("Content-Length") != 1 || !isDigits(length)) {
    refuse(res, 400, "invalid content length");
    return false;
  }
  // More digits than the cap has is above it, whatever they say.
  if (length.size() > std::to_string(maxBody_).size() || std::stoull(length) > maxBody_) {
    refuse(res, 413, "request body too large");
    return false;
  }
  return true;
}

void ConsoleHandler::Serve(const httplib::Request& req, httplib::Response& res) const {
  mux_.Serve(req, res);
}

bool AnnouncesBody(const httplib::Request& req) {
  // The comparison is by text, so a length of "00" counts as a body.
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

}  // namespace quobel::toolbox

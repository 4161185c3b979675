/*
 * Fills in the status, headers and body of an httplib response; WriteJSON and WriteJSONError set
 * no headers, so a JSON route calls SetJSONHeaders first.
 */
#include "toolbox/response.h"

#include <string>

namespace quobel::toolbox {

void SetJSONHeaders(httplib::Response& res, std::string_view allowedMethods) {
  res.set_header("Content-Type", std::string(kJSONContentType));
  if (!allowedMethods.empty()) {
    res.set_header("Access-Control-Allow-Methods", std::string(allowedMethods));
    res.set_header("Access-Control-Allow-Headers", "Content-Type");
  }
}

void WriteJSON(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  res.body = EncodeJSON(value);
}

void WriteJSONError(httplib::Response& res, int status, std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  WriteJSON(res, status, body);
}

void WritePlainError(httplib::Response& res, int status, std::string_view message) {
  // set_header adds to a multimap instead of replacing, so a Content-Type set earlier, such as by
  // SetJSONHeaders, would be sent as well.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.body = std::string(message) + "\n";
}

}  // namespace quobel::toolbox

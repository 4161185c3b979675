#pragma once

// Answers in the forms that every console route shares. Each function sets the
// status before the body and may be called once per response.

#include <httplib.h>

#include <string_view>

#include "toolbox/json.h"

namespace quobel::toolbox {

// The headers of a JSON route: "Content-Type" always; with a non-empty
// `allowedMethods` also "Access-Control-Allow-Methods" with that list and
// "Access-Control-Allow-Headers" "Content-Type". No allowed-origin header is
// ever sent: the page is same-origin and needs none.
void SetJSONHeaders(httplib::Response& res, std::string_view allowedMethods = {});

// `value` in the console's JSON byte form with `status`.
void WriteJSON(httplib::Response& res, int status, const Json& value);
// {"error": message}
void WriteJSONError(httplib::Response& res, int status, std::string_view message);
// A plain-text error: the message and a line feed, as "text/plain;
// charset=utf-8" with "X-Content-Type-Options" "nosniff".
void WritePlainError(httplib::Response& res, int status, std::string_view message);

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

}  // namespace quobel::toolbox

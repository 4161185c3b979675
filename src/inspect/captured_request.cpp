/*
 * Turns a captured request into one JSON object, with byte fields as Base64 and the time as local
 * text.
 */
#include "inspect/captured_request.h"

#include <nlohmann/json.hpp>

#include "inspect/base64.h"

namespace quobel::inspect {

void to_json(nlohmann::ordered_json& j, const CapturedRequest& r) {
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  // Each name maps to an array, even for a single value, so repeated headers keep all their values
  // in order.
  for (const auto& [name, values] : r.Headers) headers[name] = values;
  j = nlohmann::ordered_json{
      {"id", r.ID},
      {"tunnel",
       {{"PublicUrl", r.Tunnel.PublicUrl},
        {"Protocol", r.Tunnel.Protocol},
        {"LocalAddr", r.Tunnel.LocalAddr}}},
      {"method", r.Method},
      {"url", r.URL},
      {"proto", r.Proto},
      {"headers", std::move(headers)},
      {"body", Base64Encode(r.Body.span())},
      {"raw_request", Base64Encode(r.RawRequest.span())},
      {"timestamp", FormatRFC3339Nano(r.Timestamp)},
      {"incomplete", r.Incomplete},
  };
}

}  // namespace quobel::inspect

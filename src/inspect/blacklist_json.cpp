/*
 * Turns rules, hits, hit pages and hit counts into JSON objects whose keys keep the order written
 * here. A page converts its hits one by one through the overload for a single hit.
 */
#include <nlohmann/json.hpp>

#include "inspect/blacklist.h"

namespace quobel::inspect {

void to_json(nlohmann::ordered_json& j, const BlacklistEntry& e) {
  j = nlohmann::ordered_json{
      {"id", e.ID}, {"pattern", e.Pattern}, {"remark", e.Remark}, {"added_at", e.AddedAt}};
}

void to_json(nlohmann::ordered_json& j, const HitRecord& h) {
  j = nlohmann::ordered_json{
      {"time", h.Time}, {"ip", h.IP}, {"pattern", h.Pattern}, {"remark", h.Remark}};
}

void to_json(nlohmann::ordered_json& j, const HitsPage& p) {
  // Starting from an explicit array makes a page without hits "[]" instead of null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const HitRecord& h : p.Items) items.push_back(h);
  j = nlohmann::ordered_json{
      {"items", std::move(items)}, {"total", p.Total}, {"page", p.Page}, {"size", p.Size}};
}

void to_json(nlohmann::ordered_json& j, const HitCountEntry& c) {
  j = nlohmann::ordered_json{{"ip", c.IP}, {"count", c.Count}};
}

}  // namespace quobel::inspect

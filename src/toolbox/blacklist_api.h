#pragma once

#include <httplib.h>

#include "inspect/blacklist.h"

namespace quobel::toolbox {

// "/api/blacklist" and everything below it: list, add and remove rules, page
// through the hits and count them per address. Keeps no state; `store` locks
// on its own.
void HandleBlacklistAPI(const httplib::Request& req, httplib::Response& res,
                        inspect::BlacklistStore& store);
inline void HandleBlacklistAPI(const httplib::Request& req, httplib::Response& res) {
  HandleBlacklistAPI(req, res, inspect::GetIPBlacklist());
}

}  // namespace quobel::toolbox

#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace quobel::update {

// SHA-256 of the file's contents as 64 lower-case hex digits.
util::Result<std::string> Sha256File(const std::string& path);

// Whether `expected` (hex, either case) names `actualHex`; an empty expected
// digest names nothing.
bool DigestMatches(std::string_view actualHex, std::string_view expected);

}  // namespace quobel::update

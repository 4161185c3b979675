#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quobel::inspect {

// Standard Base64 (RFC 4648 alphabet, "=" padding), the form in which the
// console's JSON carries byte lists.
std::string Base64Encode(std::span<const uint8_t> bytes);

}  // namespace quobel::inspect

#pragma once

// Payloads for byte-exact checks: n bytes from a seeded generator, the same
// bytes for the same seed.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace quobel::testing {

inline std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

}  // namespace quobel::testing

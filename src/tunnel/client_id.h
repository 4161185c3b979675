#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace quobel::tunnel {

inline constexpr const char* kClientIdFileName = "quobel-client.id";

// Mixed into the second half of a new id. Highest bit clear, so both halves of
// the id are non-negative and exactly 16 digits; the same value in every build
// that talks to the same server.
inline constexpr std::uint64_t kClientIdMask = 0x5a3c96e1f0b4d728ULL;

// The installation's client id from "quobel-client.id" in the current working
// directory, read afresh on every call; when the file yields none, a new id is
// made from the clock, written there (failures ignored) and returned. Not
// synchronised: concurrent callers may each make and write an id.
std::string getOrCreateClientId();

// The same with the file in `dir` and the clock given as nanoseconds since the
// Unix epoch.
std::string getOrCreateClientId(const std::filesystem::path& dir,
                                const std::function<std::int64_t()>& nowNanos);

}  // namespace quobel::tunnel

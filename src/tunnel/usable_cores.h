#pragma once

namespace quobel::tunnel {

// The CPUs this process may run on (its affinity where the platform has one),
// at least 1. A client pinned to two cores runs as on a two-core laptop.
unsigned UsableCores();

}  // namespace quobel::tunnel

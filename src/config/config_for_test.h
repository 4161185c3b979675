#pragma once

namespace quobel::config {

// Forgets the loaded configuration, as if the process had just started. Tests
// only: any record handed out before stays valid but is no longer current.
void ResetConfigForTest();

}  // namespace quobel::config

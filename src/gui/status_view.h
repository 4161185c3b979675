#pragma once

// What the dashboard shows for a state: the button table, the light and text
// colours, the update hint and the tunnel list as text. Pure functions, no
// toolkit: any thread may call them.

#include <cstdint>
#include <string>
#include <vector>

#include "entity/tunnel.h"
#include "state/state.h"

namespace quobel::gui {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kGrey128{128, 128, 128};
inline constexpr Rgb kBlack{0, 0, 0};

struct ButtonState {
  bool connectEnabled = true;
  bool disconnectEnabled = false;
  friend bool operator==(const ButtonState&, const ButtonState&) = default;
};

struct LightColours {
  Rgb light;  // fill and outline of the status light
  Rgb text;   // the status text
  friend bool operator==(const LightColours&, const LightColours&) = default;
};

ButtonState updateButtonState(const std::string& status);
LightColours statusLightColours(const std::string& status);

// "连接状态: <status>", the status as it stands.
std::string statusText(const std::string& status);
// "版本: <client> / <server>".
std::string versionText(const std::string& clientVersion, const std::string& serverVersion);
// The hint under the version: empty unless an update is available, ready or
// being installed.
std::string updateLabelText(state::UpdateStatus status);

// One "[LABEL] url -> local" line per tunnel, joined by "\n"; HTTP and HTTPS
// in any case show as "HTTP/S", other protocols upper-cased.
std::string formatTunnels(const std::vector<entity::Tunnel>& tunnels);

}  // namespace quobel::gui

/*
 * Maps connection status, versions, update state and tunnels to button flags, colours and display
 * text. Statuses are compared as whole strings, case included, against English and Chinese
 * spellings; one that matches no list gets the default of each function. Nothing is kept between
 * calls.
 */
#include "gui/status_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <initializer_list>

namespace quobel::gui {
namespace {

bool oneOf(const std::string& s, std::initializer_list<const char*> values) {
  return std::any_of(values.begin(), values.end(), [&](const char* v) { return s == v; });
}

bool isOnline(const std::string& s) { return oneOf(s, {"online", "connected", "已连接"}); }

std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

// The pair is connect, then disconnect. An unknown status leaves connect enabled, so the user can
// still try; while connecting, both are off.
ButtonState updateButtonState(const std::string& status) {
  if (isOnline(status)) return {false, true};
  if (oneOf(status, {"connecting", "reconnecting", "连接中"})) return {false, false};
  return {true, false};
}

// Each pair is the light, then the text, which uses a darker shade of the light's colour except in
// the grey default.
LightColours statusLightColours(const std::string& status) {
  if (isOnline(status)) return {{0, 255, 0}, {0, 180, 0}};
  if (oneOf(status, {"connecting", "连接中"})) return {{255, 255, 0}, {200, 180, 0}};
  if (oneOf(status, {"disconnected", "已断开", "断开"})) return {{255, 0, 0}, {220, 0, 0}};
  return {kGrey128, kGrey128};
}

std::string statusText(const std::string& status) { return "连接状态: " + status; }

std::string versionText(const std::string& clientVersion, const std::string& serverVersion) {
  return fmt::format("版本: {} / {}", clientVersion, serverVersion);
}

std::string updateLabelText(state::UpdateStatus status) {
  switch (status) {
    case state::UpdateAvailable:
      return "有新版本可用";
    case state::UpdateReady:
      return "更新完成，请重启";
    case state::UpdateInstalling:
      return "正在更新...";
    default:
      return "";
  }
}

std::string formatTunnels(const std::vector<entity::Tunnel>& tunnels) {
  std::string out;
  for (const auto& t : tunnels) {
    std::string label = upper(t.Protocol);
    // Compared after upper-casing, so "https" becomes "HTTPS" and then "HTTP/S", while "tcp" just
    // becomes "TCP".
    if (label == "HTTP" || label == "HTTPS") label = "HTTP/S";
    if (!out.empty()) out += '\n';
    out += fmt::format("[{}] {} -> {}", label, t.PublicUrl, t.LocalAddr);
  }
  return out;
}

}  // namespace quobel::gui

/*
 * Pins down the pure functions that turn client state into what the window shows: button flags,
 * light and text colours, and the Chinese labels. Each call depends on its arguments alone, so the
 * tests compare input with output and need no window.
 */
#include "gui/status_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quobel::gui {
namespace {

// The light takes the full colour and the text a darker shade of it; grey uses one value for both.
constexpr Rgb kGreen{0, 255, 0}, kGreenText{0, 180, 0};
constexpr Rgb kYellow{255, 255, 0}, kYellowText{200, 180, 0};
constexpr Rgb kRed{255, 0, 0}, kRedText{220, 0, 0};

struct StatusCase {
  std::string status;
  ButtonState buttons;
  LightColours colours;
};

TEST(StatusViewTest, EveryStatusSetsButtonsLightAndTextColour) {
  const std::vector<StatusCase> cases = {
      {"online", {false, true}, {kGreen, kGreenText}},
      {"connected", {false, true}, {kGreen, kGreenText}},
      {"已连接", {false, true}, {kGreen, kGreenText}},
      {"connecting", {false, false}, {kYellow, kYellowText}},
      {"连接中", {false, false}, {kYellow, kYellowText}},
      // Both buttons off while reconnecting, but the light stays grey.
      {"reconnecting", {false, false}, {kGrey128, kGrey128}},
      {"disconnected", {true, false}, {kRed, kRedText}},
      {"已断开", {true, false}, {kRed, kRedText}},
      {"断开", {true, false}, {kRed, kRedText}},
      {"server_closed", {true, false}, {kGrey128, kGrey128}},
      {"未连接", {true, false}, {kGrey128, kGrey128}},
      {"", {true, false}, {kGrey128, kGrey128}},
      {"Online", {true, false}, {kGrey128, kGrey128}},  // exact comparison
  };
  // The trace names the status, as the failed comparison alone would not tell which row it came
  // from.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(updateButtonState(c.status), c.buttons);
    EXPECT_EQ(statusLightColours(c.status), c.colours);
  }
}

TEST(StatusViewTest, TextsShowTheStatusAndVersionsAsTheyAre) {
  EXPECT_EQ(statusText("online"), "连接状态: online");
  EXPECT_EQ(statusText("server_closed"), "连接状态: server_closed");
  // With no newer version known the separator stays, so the text ends in a blank.
  EXPECT_EQ(versionText("4.0.4", ""), "版本: 4.0.4 / ");
  EXPECT_EQ(versionText("4.0.4", "4.1.0"), "版本: 4.0.4 / 4.1.0");
}

TEST(StatusViewTest, UpdateLabelPerUpdateStatus) {
  EXPECT_EQ(updateLabelText(state::UpdateAvailable), "有新版本可用");
  EXPECT_EQ(updateLabelText(state::UpdateReady), "更新完成，请重启");
  EXPECT_EQ(updateLabelText(state::UpdateInstalling), "正在更新...");
  EXPECT_EQ(updateLabelText(state::UpdateNone), "");
  // A value that is none of the first three gives an empty label, as UpdateNone does.
  EXPECT_EQ(updateLabelText(7), "");
}

// The type is compared without regard to case: "http" and "Https" both become HTTP/S. Others are
// shown in capitals, and "HTTP2" is not folded into HTTP/S. Newlines stand between entries, with
// none after the last.
TEST(StatusViewTest, FormatTunnels) {
  EXPECT_EQ(formatTunnels({}), "");
  EXPECT_EQ(formatTunnels({{"web.example", "http", "127.0.0.1:80"},
                           {"web.example", "Https", "127.0.0.1:443"},
                           {"srv:7000", "udp", "127.0.0.1:53"},
                           {"srv:7001", "TCP", "127.0.0.1:22"},
                           {"srv:7002", "HTTP2", "127.0.0.1:8080"}}),
            "[HTTP/S] web.example -> 127.0.0.1:80\n"
            "[HTTP/S] web.example -> 127.0.0.1:443\n"
            "[UDP] srv:7000 -> 127.0.0.1:53\n"
            "[TCP] srv:7001 -> 127.0.0.1:22\n"
            "[HTTP2] srv:7002 -> 127.0.0.1:8080");
}

}  // namespace
}  // namespace quobel::gui

/*
 * Lays out a dashboard frame from plain data. Snapshot copies the state's fields into a Dashboard,
 * and DrawScreen places them on an area: fixed rows at the top, then one row per tunnel, which
 * pushes the request list down. Small helpers choose the text and colour of single items. Nothing
 * here touches a terminal, so RenderScreen can produce a frame as a bare grid.
 */
#include "term/dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstddef>

#include "inspect/clock.h"
#include "quobel/build_config.h"
#include "term/utf8.h"

namespace quobel::term {

namespace {

constexpr std::string_view kQuitHint = "(Ctrl+C to quit)";
constexpr std::string_view kPlaceholder = "  (暂未捕获到HTTP请求，等待穿透流量...)";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Attr methodColor(std::string_view method) {
  if (method == "GET") return ColorGreen;
  if (method == "POST") return ColorCyan;
  if (method == "PUT") return ColorYellow;
  if (method == "DELETE") return ColorRed;
  if (method == "PATCH") return ColorMagenta;
  return ColorWhite;
}

std::string clockText(inspect::TimePoint t) {
  const std::tm& tm = inspect::ToLocalTime(t).fields;
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The number starts at column 0, the method at 4 and the address at 11; the time ends one column
// before the right edge.
void drawRequestRow(area& a, int width, int row, int number, const inspect::CapturedRequest& req) {
  a.Print(ColorYellow, 0, row, fmt::format("[{}]", number));
  a.Print(methodColor(req.Method), 4, row, PadChars(req.Method, 6));

  const std::string time = clockText(req.Timestamp);
  const int timeLen = static_cast<int>(time.size());
  std::string address = requestAddress(req);
  // The time is 8 characters long, so a width of 80 leaves 80 - 8 - 15 = 57 bytes for the address.
  // Narrow areas still get 20, which also keeps the limit from going negative before the cast.
  const auto limit = static_cast<std::size_t>(std::max(width - timeLen - 15, 20));
  if (address.size() > limit) address.resize(limit);
  a.Print(ColorWhite, 11, row, address);

  const int timeCol = width - timeLen - 1;
  // The time is left out when it would come too close to the address. At width 40 an address of 20
  // bytes gives 32, which is not below column 31, so no time is drawn; at width 80 even a full 57
  // gives 69, below 71.
  if (static_cast<int>(address.size()) + 12 < timeCol) a.Print(ColorWhite, timeCol, row, time);
}

}  // namespace

std::string DefaultBanner() { return std::string("Quobel  ") + build::kBannerContact; }

Dashboard Snapshot(state::State& st, std::string toolboxAddr) {
  // The getters are separate calls, so a change between two of them can put old and new values
  // into the same frame.
  Dashboard d;
  d.ToolboxAddr = std::move(toolboxAddr);
  d.ConnStatus = st.GetConnStatus();
  d.ClientVersion = st.GetClientVersion();
  d.ServerVersion = st.GetServerVersion();
  d.Tunnels = st.GetTunnels();
  d.UpdateStatus = st.GetUpdateStatus();
  return d;
}

StatusRepr connStatusRepr(const std::string& status) {
  if (status == "connecting") return {status, ColorCyan};
  if (status == "reconnecting") return {status, ColorRed};
  if (status == "online") return {status, ColorGreen};
  // An unknown status, an empty one included, is shown unchanged in red.
  return {status, ColorRed};
}

std::string updateNotice(state::UpdateStatus status) {
  switch (status) {
    case state::UpdateAvailable:
      return std::string("new version available at ") + build::kSupportSite;
    case state::UpdateReady:
      return "quobel has updated: restart quobel for the new version";
    case state::UpdateInstalling:
      return "quobel is updating";
    default:
      // DrawScreen takes the empty text as a sign to draw no notice.
      return "";
  }
}

std::string protocolLabel(std::string_view protocol) {
  std::string label(protocol);
  std::transform(label.begin(), label.end(), label.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (label == "HTTP" || label == "HTTPS") return "HTTP/S";
  return label;
}

std::string requestAddress(const inspect::CapturedRequest& req) {
  std::string_view host = req.Tunnel.PublicUrl;
  std::string_view scheme = "http";
  if (endsWith(host, ":443")) {
    scheme = "https";
    host.remove_suffix(4);
  } else if (endsWith(host, ":80")) {
    host.remove_suffix(3);
  }
  return fmt::format("{}://{}{}", scheme, host, req.URL);
}

void DrawScreen(area& a, const Dashboard& d,
                const std::vector<inspect::CapturedRequest>& requests) {
  // Read once, so the whole layout uses one size even if another thread changes the area
  // meanwhile.
  const int width = a.w;
  const int height = a.h;
  a.Clear();

  // Row 0: each later text overwrites the earlier ones where they meet.
  a.Print(ColorWhite, width - static_cast<int>(kQuitHint.size()), 0, kQuitHint);
  if (const std::string notice = updateNotice(d.UpdateStatus); !notice.empty()) {
    a.Print(ColorYellow, 30, 0, notice);
  }
  a.Print(ColorBlue | AttrBold, 0, 0, d.Banner);

  a.Print(ColorYellow | AttrBold, 0, 3, PadChars("工具箱", 30) + d.ToolboxAddr);
  const StatusRepr status = connStatusRepr(d.ConnStatus);
  a.Print(status.Color, 0, 5, PadChars("Tunnel Status ", 30) + status.Text);
  a.APrintf(ColorWhite, 0, 6, "{}{}/{}", PadChars("Version", 30), d.ClientVersion, d.ServerVersion);

  int row = 7;
  for (const entity::Tunnel& t : d.Tunnels) {
    a.APrintf(ColorWhite, 0, row++, "{}[{} tunnel] {}->{}", PadChars("Forwarding", 28),
              PadChars(protocolLabel(t.Protocol), 7), t.PublicUrl, t.LocalAddr);
  }
  const int n = static_cast<int>(d.Tunnels.size());
  // With two tunnels in rows 7 and 8, row 9 stays blank, this heading is in row 10 and the
  // requests start in row 11; the placeholder would be in row 12.
  a.Print(ColorYellow | AttrBold, 0, 8 + n, PadChars("Recent HTTP Requests", 30) + "(C:Clear)");

  if (requests.empty()) {
    a.Print(ColorWhite, 0, 10 + n, kPlaceholder);
    return;
  }
  const auto shown = static_cast<std::size_t>(maxDisplayRequests);
  // Eleven requests give first = 3, so entries 3 to 10 are listed and numbered 1 to 8. The test
  // keeps the unsigned subtraction from wrapping when there are fewer.
  const std::size_t first = requests.size() > shown ? requests.size() - shown : 0;
  row = 9 + n;
  for (std::size_t i = first; i < requests.size(); ++i) {
    drawRequestRow(a, width, row, static_cast<int>(i - first) + 1, requests[i]);
    // Checked after drawing, so even a very low screen gets one request. At height 24 the last row
    // used is 20.
    if (++row >= height - 3) break;
  }
}

CellGrid RenderScreen(const Dashboard& d, const std::vector<inspect::CapturedRequest>& requests,
                      int width, int height) {
  CellGrid grid(width, height);
  area a(grid, 0, 0, width, height, ColorWhite, ColorDefault);
  DrawScreen(a, d, requests);
  return grid;
}

}  // namespace quobel::term

/*
 * Renders dashboards into a CellGrid with RenderScreen and checks the resulting text and colours,
 * with no terminal involved. The helpers build the input, a dashboard with fixed values and
 * requests with one fixed time, and the expected rows, which are compared without trailing blanks.
 * In the layout the tests share, tunnels start at row 7, the request heading is at row 8 plus the
 * number of tunnels, and the first request is one row below it. Parameterized suites cover the
 * overwriting in row 0, the cutting of addresses and the length of the request list.
 */
#include "term/dashboard.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "inspect/captured_request.h"
#include "inspect/clock.h"
#include "quobel/build_config.h"
#include "term/utf8.h"

namespace quobel::term {
namespace {

using Requests = std::vector<inspect::CapturedRequest>;

const inspect::TimePoint kTime = std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} +
                                 std::chrono::hours{13} + std::chrono::minutes{4} +
                                 std::chrono::seconds{9};

// Goes through local time instead of a fixed string, so the expected text follows the time zone of
// the machine that runs the tests.
std::string timeText() {
  const std::tm& tm = inspect::ToLocalTime(kTime).fields;
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

inspect::CapturedRequest req(std::string method, std::string publicUrl, std::string url) {
  inspect::CapturedRequest r;
  r.Method = std::move(method);
  r.Tunnel = {std::move(publicUrl), "HTTP", "127.0.0.1:8080"};
  r.URL = std::move(url);
  r.Timestamp = kTime;
  return r;
}

// The URL carries the index, from /r0 for the first, so a test can tell which requests of a long
// list were drawn.
Requests numbered(int n) {
  Requests out;
  for (int i = 0; i < n; ++i) out.push_back(req("GET", "web.example:80", fmt::format("/r{}", i)));
  return out;
}

Dashboard basic() {
  Dashboard d;
  d.Banner = "Quobel  contact";
  d.ToolboxAddr = "http://localhost:4041";
  d.ConnStatus = "online";
  d.ClientVersion = "4.0.4";
  d.ServerVersion = "4.1.0";
  return d;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Row y without trailing blanks.
std::string row(const CellGrid& g, int y) { return rtrim(g.RowText(y)); }

// An ASCII row with each text placed at its column, later ones on top.
std::string place(std::vector<std::pair<int, std::string>> parts) {
  std::string out;
  for (const auto& [col, text] : parts) {
    // Positions are counted in bytes, which equal columns only for ASCII. A text that reaches past
    // the end first grows the row with blanks: the 16 characters of the quit hint at 64 make it 80
    // long, and a later text at 0 then replaces its start.
    if (out.size() < col + text.size()) out.resize(col + text.size(), ' ');
    out.replace(static_cast<size_t>(col), text.size(), text);
  }
  return rtrim(out);
}

// The characters of the n cells from column x.
std::string cells(const CellGrid& g, int x, int y, int n) {
  std::u32string out;
  for (int i = x; i < x + n && i < g.Width(); ++i) {
    // The 0 in the right half of a wide character is left out, so n counts cells and the result
    // can hold fewer characters: six cells of 工具箱 give three.
    if (g.At(i, y).Ch != 0) out.push_back(g.At(i, y).Ch);
  }
  return EncodeUtf8(out);
}

TEST(DashboardTest, LaysOutTheWholeScreen) {
  Dashboard d = basic();
  d.Tunnels = {{"web.example", "HTTP", "127.0.0.1:8080"},
               {"srv.example:7000", "tcp", "127.0.0.1:22"}};
  const CellGrid g = RenderScreen(d, {req("GET", "web.example:80", "/index?q=1")}, 80, 24);

  // The hint starts at 80 - 16 = 64 and the time at 80 - 9 = 71. Two tunnels fill rows 7 and 8,
  // which puts the heading at row 10 and the request at row 11.
  const std::vector<std::string> expected = {
      place({{64, "(Ctrl+C to quit)"}, {0, "Quobel  contact"}}),
      "",
      "",
      "工具箱" + std::string(27, ' ') + "http://localhost:4041",
      "",
      place({{0, "Tunnel Status"}, {30, "online"}}),
      place({{0, "Version"}, {30, "4.0.4/4.1.0"}}),
      place({{0, "Forwarding"}, {28, "[HTTP/S  tunnel] web.example->127.0.0.1:8080"}}),
      place({{0, "Forwarding"}, {28, "[TCP     tunnel] srv.example:7000->127.0.0.1:22"}}),
      "",
      place({{0, "Recent HTTP Requests"}, {30, "(C:Clear)"}}),
      place({{0, "[1]"}, {4, "GET"}, {11, "http://web.example/index?q=1"}, {71, timeText()}}),
  };
  for (int y = 0; y < 24; ++y) {
    // Rows after the listed ones must be blank, so anything drawn too far down fails as well.
    const std::string want = y < static_cast<int>(expected.size()) ? expected[y] : "";
    EXPECT_EQ(row(g, y), want) << "row " << y;
  }

  // The three wide characters take six cells: the address starts at column 33.
  EXPECT_EQ(cells(g, 33, 3, 4), "http");
  EXPECT_EQ(g.At(1, 3).Ch, 0U);

  EXPECT_EQ(g.At(0, 0).Fg, ColorBlue | AttrBold);
  EXPECT_EQ(g.At(70, 0).Fg, ColorWhite);
  EXPECT_EQ(g.At(34, 3).Fg, ColorYellow | AttrBold);
  EXPECT_EQ(g.At(0, 5).Fg, ColorGreen);
  EXPECT_EQ(g.At(31, 5).Fg, ColorGreen);
  EXPECT_EQ(g.At(0, 6).Fg, ColorWhite);
  EXPECT_EQ(g.At(40, 7).Fg, ColorWhite);
  EXPECT_EQ(g.At(0, 10).Fg, ColorYellow | AttrBold);
  EXPECT_EQ(g.At(0, 11).Fg, ColorYellow);
  EXPECT_EQ(g.At(4, 11).Fg, ColorGreen);
  EXPECT_EQ(g.At(11, 11).Fg, ColorWhite);
  EXPECT_EQ(g.At(71, 11).Fg, ColorWhite);
  // Blanks in the area's colours.
  EXPECT_EQ(g.At(50, 20), (Cell{U' ', ColorWhite, ColorDefault}));
}

struct Row0Case {
  const char* name;
  int width;
  std::string banner;
  state::UpdateStatus update;
  std::string expected;
};

class Row0Test : public testing::TestWithParam<Row0Case> {};

// The result is as if the hint were drawn first, then the update notice, then the banner, so where
// they meet the banner wins.
TEST_P(Row0Test, LaterTextsOverwriteEarlierOnes) {
  const Row0Case& c = GetParam();
  Dashboard d = basic();
  d.Banner = c.banner;
  d.UpdateStatus = c.update;
  const CellGrid g = RenderScreen(d, {}, c.width, 24);
  EXPECT_EQ(row(g, 0), c.expected);
}

const std::string kAvailable = std::string("new version available at ") + build::kSupportSite;

// At width 50 the hint covers columns 34 to 49, the notice 30 to 47 and the 33-character banner 0
// to 32. The banner hides the notice's "quo", the notice hides all of the hint but "t)", and "bel
// is updatingt)" remains. At width 40 the hint starts at 24, and a 48-character banner covers it
// and is cut at the edge.
INSTANTIATE_TEST_SUITE_P(
    Overwrite, Row0Test,
    testing::Values(
        Row0Case{"HintAtRightEdge", 80, "Quobel  c", state::UpdateNone,
                 place({{0, "Quobel  c"}, {64, "(Ctrl+C to quit)"}})},
        Row0Case{"InstallingNoticeAt30", 80, "Quobel  c", state::UpdateInstalling,
                 place({{0, "Quobel  c"}, {30, "quobel is updating"}, {64, "(Ctrl+C to quit)"}})},
        Row0Case{"ReadyNotice", 100, "Quobel  c", state::UpdateReady,
                 place({{0, "Quobel  c"},
                        {30, "quobel has updated: restart quobel for the new version"},
                        {84, "(Ctrl+C to quit)"}})},
        Row0Case{"AvailableNoticeNamesSite", 300, "Quobel  c", state::UpdateAvailable,
                 place({{0, "Quobel  c"}, {30, kAvailable}, {284, "(Ctrl+C to quit)"}})},
        Row0Case{"BannerMeetsHint", 40, "Quobel  support", state::UpdateNone,
                 "Quobel  support         (Ctrl+C to quit)"},
        Row0Case{"NoticeOverHintBannerOverNotice", 50, "Quobel  " + std::string(25, 'x'),
                 state::UpdateInstalling, "Quobel  " + std::string(25, 'x') + "bel is updatingt)"},
        Row0Case{"LongBannerHidesHint", 40, "Quobel  " + std::string(40, 'y'), state::UpdateNone,
                 "Quobel  " + std::string(32, 'y')}),
    [](const testing::TestParamInfo<Row0Case>& info) { return info.param.name; });

TEST(DashboardTest, Row0ColoursFollowTheOverwriting) {
  Dashboard d = basic();
  d.Banner = "Quobel  " + std::string(25, 'x');
  d.UpdateStatus = state::UpdateInstalling;
  const CellGrid g = RenderScreen(d, {}, 50, 24);
  // Column 32 is the last of the banner, column 33 the first visible one of the notice, and column
  // 49 the closing bracket of the hint.
  EXPECT_EQ(g.At(32, 0).Fg, ColorBlue | AttrBold);
  EXPECT_EQ(g.At(33, 0).Fg, ColorYellow);
  EXPECT_EQ(g.At(49, 0).Fg, ColorWhite);
}

struct AddressCase {
  const char* name;
  int width;
  std::string publicUrl;
  std::string url;
  std::string shown;  // the address text as drawn
  bool timeShown;
};

class AddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, CutsTheAddressAndDrawsTheTimeOnlyWhereItFits) {
  const AddressCase& c = GetParam();
  const CellGrid g = RenderScreen(basic(), {req("POST", c.publicUrl, c.url)}, c.width, 24);
  const int y = 9;
  // The time takes eight characters and leaves one blank column at the right edge.
  const int timeCol = c.width - 9;
  EXPECT_EQ(cells(g, 11, y, static_cast<int>(c.shown.size())), c.shown);
  // cells stops at the grid's edge, so asking for the full width reads just the rest of the row.
  // Without the time that rest must be blank.
  EXPECT_EQ(rtrim(cells(g, 11 + static_cast<int>(c.shown.size()), y, c.width)),
            c.timeShown ? std::string(timeCol - 11 - c.shown.size(), ' ') + timeText() : "");
}

const std::string kLongPath = "/" + std::string(120, 'p');

// The address may take width - 8 - 15 bytes, 57 at width 80 and 97 at width 120, but the limit
// never drops below 20. The time is drawn only if the address length plus 12 is less than its
// column. At width 40 that column is 31, so 18 bytes pass with 30 and 19 fail with 31. The port
// has to match as a whole, since 1443 ends in 443 and 8080 starts with 80.
INSTANTIATE_TEST_SUITE_P(
    Rows, AddressTest,
    testing::Values(
        // 40 - 8 - 15 is 17: the floor of 20 applies, and 20 + 12 is not less than 31.
        AddressCase{"Width40LongCutTo20", 40, "web.example:8080", "/a/very/long/path",
                    "http://web.example:8", false},
        AddressCase{"Width40ElevenBytesKeepsTime", 40, "a:80", "/xy", "http://a/xy", true},
        AddressCase{"Width40EighteenBytesKeepsTime", 40, "ab.cd:80", "/12345", "http://ab.cd/12345",
                    true},
        AddressCase{"Width40NineteenBytesDropsTime", 40, "ab.cd:80", "/123456",
                    "http://ab.cd/123456", false},
        AddressCase{"Width80CutTo57", 80, "web.example:80", kLongPath,
                    ("http://web.example" + kLongPath).substr(0, 57), true},
        AddressCase{"Width120CutTo97", 120, "web.example:80", kLongPath,
                    ("http://web.example" + kLongPath).substr(0, 97), true},
        AddressCase{"Port443IsHttpsWithoutPort", 80, "secure.example:443", "/login",
                    "https://secure.example/login", true},
        AddressCase{"Port80IsHttpWithoutPort", 80, "web.example:80", "/", "http://web.example/",
                    true},
        AddressCase{"OtherPortKeptWithHttp", 80, "web.example:8443", "/a?b=c",
                    "http://web.example:8443/a?b=c", true},
        AddressCase{"Port1443IsNot443", 80, "web.example:1443", "/", "http://web.example:1443/",
                    true},
        AddressCase{"Port8080IsNot80", 80, "web.example:8080", "/", "http://web.example:8080/",
                    true}),
    [](const testing::TestParamInfo<AddressCase>& info) { return info.param.name; });

// firstRow is 9 + tunnels. shown is the smallest of the request count, eight, and the rows left
// when three at the bottom stay free: height 24 with five tunnels leaves 24 - 3 - 14 = 7.
struct ListCase {
  const char* name;
  int height;
  int tunnels;
  int requests;
  int firstRow;
  int shown;
  int firstShown;  // index of the request on the first row
};

class ListTest : public testing::TestWithParam<ListCase> {};

TEST_P(ListTest, ShowsTheNewestOldestFirstAndStopsAboveTheBottom) {
  const ListCase& c = GetParam();
  Dashboard d = basic();
  for (int i = 0; i < c.tunnels; ++i) {
    d.Tunnels.push_back({fmt::format("t{}.example", i), "HTTP", "127.0.0.1:80"});
  }
  const CellGrid g = RenderScreen(d, numbered(c.requests), 80, c.height);
  EXPECT_EQ(row(g, 8 + c.tunnels), place({{0, "Recent HTTP Requests"}, {30, "(C:Clear)"}}));
  for (int i = 0; i < c.shown; ++i) {
    EXPECT_EQ(row(g, c.firstRow + i),
              place({{0, fmt::format("[{}]", i + 1)},
                     {4, "GET"},
                     {11, fmt::format("http://web.example/r{}", c.firstShown + i)},
                     {71, timeText()}}))
        << "row " << c.firstRow + i;
  }
  for (int y = c.firstRow + c.shown; y < c.height; ++y) EXPECT_EQ(row(g, y), "") << "row " << y;
}

// The newest eight are picked first and the screen height cuts afterwards, from the newest end.
// With twelve requests and room for seven, /r4 to /r10 are drawn and /r11 is not.
INSTANTIATE_TEST_SUITE_P(
    Rows, ListTest,
    testing::Values(ListCase{"FiveTunnels24Rows", 24, 5, 12, 14, 7, 4},
                    ListCase{"TwelveRequestsShowNewestEight", 40, 0, 12, 9, 8, 4},
                    ListCase{"EightRequestsAllShown", 40, 2, 8, 11, 8, 0},
                    ListCase{"FewRequests", 24, 1, 3, 10, 3, 0},
                    ListCase{"ShortScreen", 14, 0, 8, 9, 2, 0}),
    [](const testing::TestParamInfo<ListCase>& info) { return info.param.name; });

TEST(DashboardTest, PlaceholderOneRowBelowTheFirstRequestRow) {
  for (int tunnels : {0, 3}) {
    Dashboard d = basic();
    d.Tunnels.assign(static_cast<size_t>(tunnels), {"web.example", "HTTP", "127.0.0.1:80"});
    const CellGrid g = RenderScreen(d, {}, 80, 24);
    // The row where the first request would be stays empty, and the text goes into the next one.
    EXPECT_EQ(row(g, 9 + tunnels), "") << tunnels;
    EXPECT_EQ(row(g, 10 + tunnels), "  (暂未捕获到HTTP请求，等待穿透流量...)") << tunnels;
    EXPECT_EQ(g.At(3, 10 + tunnels).Fg, ColorWhite);
  }
}

TEST(DashboardTest, ProtocolLabels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP", "HTTP/S "}, {"HTTPS", "HTTP/S "}, {"https", "HTTP/S "}, {"Http", "HTTP/S "},
      {"TCP", "TCP    "},  {"udp", "UDP    "},   {"", "       "}};
  // A label is seven characters wide, which keeps the addresses aligned. HTTP and HTTPS share one
  // whatever their case, other protocols are shown in capitals, and an empty one leaves seven
  // blanks.
  for (const auto& [protocol, label] : cases) {
    Dashboard d = basic();
    d.Tunnels = {{"pub.example", protocol, "127.0.0.1:9"}};
    const CellGrid g = RenderScreen(d, {}, 100, 24);
    EXPECT_EQ(row(g, 7),
              place({{0, "Forwarding"}, {28, "[" + label + " tunnel] pub.example->127.0.0.1:9"}}))
        << protocol;
  }
}

TEST(DashboardTest, StatusTextAndColour) {
  const std::vector<std::pair<std::string, Attr>> cases = {
      {"connecting", ColorCyan},  {"reconnecting", ColorRed},  {"online", ColorGreen},
      {"disconnected", ColorRed}, {"server_closed", ColorRed}, {"", ColorRed}};
  for (const auto& [status, colour] : cases) {
    const StatusRepr r = connStatusRepr(status);
    EXPECT_EQ(r.Text, status);
    EXPECT_EQ(r.Color, colour) << status;

    Dashboard d = basic();
    d.ConnStatus = status;
    const CellGrid g = RenderScreen(d, {}, 80, 24);
    EXPECT_EQ(row(g, 5), place({{0, "Tunnel Status"}, {30, status}}));
    // The row's label takes the colour of the status too, so column 0 can be checked even for the
    // empty status, which has no text at column 30.
    EXPECT_EQ(g.At(0, 5).Fg, colour) << status;
  }
}

TEST(DashboardTest, MethodColours) {
  const std::vector<std::pair<std::string, Attr>> cases = {
      {"GET", ColorGreen},     {"POST", ColorCyan},     {"PUT", ColorYellow}, {"DELETE", ColorRed},
      {"PATCH", ColorMagenta}, {"OPTIONS", ColorWhite}, {"get", ColorWhite}};
  Requests rs;
  // Seven requests stay below the limit of eight and 40 rows leave room for them, so request i is
  // on row 9 + i.
  for (const auto& c : cases) rs.push_back(req(c.first, "web.example:80", "/"));
  const CellGrid g = RenderScreen(basic(), rs, 80, 40);
  for (size_t i = 0; i < cases.size(); ++i) {
    const int y = 9 + static_cast<int>(i);
    EXPECT_EQ(cells(g, 4, y, 7), PadChars(cases[i].first, 7)) << cases[i].first;
    EXPECT_EQ(g.At(4, y).Fg, cases[i].second) << cases[i].first;
    EXPECT_EQ(g.At(0, y).Fg, ColorYellow);
  }
}

TEST(DashboardTest, TinyAndEmptyScreensDrawWhatFits) {
  Dashboard d = basic();
  d.Tunnels = {{"web.example", "HTTP", "127.0.0.1:80"}};
  const Requests rs = numbered(3);
  EXPECT_EQ(RenderScreen(d, rs, 0, 0).Width(), 0);
  const CellGrid g = RenderScreen(d, rs, 10, 4);
  // The hint's column, 10 - 16, is negative here, and the toolbox address at column 33 is past the
  // right edge. The banner still fills row 0 and is cut after ten characters.
  EXPECT_EQ(row(g, 0), "Quobel  co");
  EXPECT_EQ(row(g, 3), "工具箱");
}

}  // namespace
}  // namespace quobel::term

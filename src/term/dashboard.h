#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "entity/tunnel.h"
#include "inspect/captured_request.h"
#include "state/state.h"
#include "term/area.h"
#include "term/attr.h"
#include "term/cell_grid.h"

namespace quobel::term {

// The most captured requests that the dashboard lists.
inline constexpr int maxDisplayRequests = 8;

// "Quobel", two blanks and the contact line of this build.
std::string DefaultBanner();

// What one frame of the dashboard shows besides the captured requests.
struct Dashboard {
  std::string Banner = DefaultBanner();
  std::string ToolboxAddr;
  std::string ConnStatus;
  std::string ClientVersion;
  std::string ServerVersion;
  std::vector<entity::Tunnel> Tunnels;
  state::UpdateStatus UpdateStatus = state::UpdateNone;
};

// Reads the shared state's fields, each once.
Dashboard Snapshot(state::State& st, std::string toolboxAddr);

struct StatusRepr {
  std::string Text;
  Attr Color;
};

// The text and colour of the status row for a connection status.
StatusRepr connStatusRepr(const std::string& status);

// The row-0 notice for an update status; empty when there is none.
std::string updateNotice(state::UpdateStatus status);

// The tunnel row's protocol label: the protocol in capitals, with HTTP and
// HTTPS both shown as "HTTP/S".
std::string protocolLabel(std::string_view protocol);

// Scheme, "://", host and URL of a captured request: https without the port
// when the tunnel's public address ends in ":443", otherwise http without a
// final ":80".
std::string requestAddress(const inspect::CapturedRequest& req);

// Draws the whole dashboard into `a` at its current size; `requests` are the
// captured requests, oldest first, of which the newest maxDisplayRequests are
// listed.
void DrawScreen(area& a, const Dashboard& d, const std::vector<inspect::CapturedRequest>& requests);

// The dashboard as a fresh grid of width x height cells.
CellGrid RenderScreen(const Dashboard& d, const std::vector<inspect::CapturedRequest>& requests,
                      int width, int height);

}  // namespace quobel::term

/*
 * Builds the dashboard page: a splitter with the connection status above the tunnel list, and a
 * row of buttons below the splitter. State updates arrive in ListenStates callbacks, which copy
 * what they need and post the widget changes through ui_. Clicks go the other way: the widgets
 * change at once, and the controller call runs on a detached thread. StatusPanel::Create must come
 * before ButtonRow, which returns the row made there.
 */
#include "gui/wx/dashboard_panel.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "gui/wx/common.h"

namespace quobel::gui::wx {

namespace {
constexpr double kSplit = 0.35;  // the divider's share of the height
}

// The base starts with a null bitmap and gets its first picture from SetColour, which needs size_
// to be set already.
StatusLight::StatusLight(wxWindow* parent)
    : wxStaticBitmap(parent, wxID_ANY, wxNullBitmap), size_(parent->FromDIP(44)) {
  SetColour(kGrey128);
}

void StatusLight::SetColour(Rgb colour) { SetBitmap(draw(colour)); }

// Gives every pixel the same colour and shapes the disk through alpha alone, from each pixel's
// distance to the centre.
wxBitmap StatusLight::draw(Rgb colour) const {
  wxImage image(size_, size_);
  image.InitAlpha();
  // The outline's outer edge: the filled disk and its 10-pixel rim are one colour.
  const double outer = size_ / 2.0 - 1;
  const double centre = (size_ - 1) / 2.0;
  for (int y = 0; y < size_; ++y) {
    for (int x = 0; x < size_; ++x) {
      const double d = std::hypot(x - centre, y - centre);
      // With size_ 44, outer is 21 and centre 21.5: a pixel at distance 20.5 or less is opaque,
      // one at 21 gets half cover (alpha 127), and one from 21.5 on is transparent.
      const double cover = std::clamp(outer + 0.5 - d, 0.0, 1.0);  // smooth edge
      image.SetRGB(x, y, colour.r, colour.g, colour.b);
      image.SetAlpha(x, y, static_cast<unsigned char>(cover * 255));
    }
  }
  return wxBitmap(image);
}

wxWindow* StatusPanel::Create(wxWindow* parent, wxWindow* buttonParent) {
  auto* panel = new wxPanel(parent);
  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(Heading(panel, "连接状态"), 0, wxEXPAND | wxALL, 6);
  box->Add(new wxStaticLine(panel), 0, wxEXPAND | wxLEFT | wxRIGHT, 6);

  auto* row = new wxBoxSizer(wxHORIZONTAL);
  statusLight_ = new StatusLight(panel);
  statusText_ = new wxStaticText(panel, wxID_ANY, U8("连接状态: 未连接"));
  wxFont big = statusText_->GetFont().Bold();
  big.SetPointSize(14);
  statusText_->SetFont(big);
  statusText_->SetForegroundColour(Colour(kBlack));
  row->AddStretchSpacer();
  row->Add(statusLight_, 0, wxALIGN_CENTER_VERTICAL | wxALL, 8);
  row->Add(new wxStaticText(panel, wxID_ANY, " "), 0, wxALIGN_CENTER_VERTICAL);
  row->Add(statusText_, 0, wxALIGN_CENTER_VERTICAL);
  row->AddStretchSpacer();
  box->Add(row, 0, wxEXPAND | wxTOP | wxBOTTOM, 4);

  versionText_ = new wxStaticText(panel, wxID_ANY, U8("版本: --"), wxDefaultPosition, wxDefaultSize,
                                  wxALIGN_CENTRE_HORIZONTAL);
  updateText_ = new wxStaticText(panel, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_CENTRE_HORIZONTAL);
  updateText_->SetFont(updateText_->GetFont().Italic());
  box->Add(versionText_, 0, wxEXPAND | wxALL, 4);
  box->Add(updateText_, 0, wxEXPAND | wxALL, 4);
  box->Add(new wxStaticLine(panel), 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
  panel->SetSizer(box);

  statusButton_ = new wxButton(buttonParent, wxID_ANY, U8("启动连接"));
  disconnectBtn_ = new wxButton(buttonParent, wxID_ANY, U8("断开连接"));
  // Matches the initial "not connected" text; updateButtonState enables the button once a status
  // allows it.
  disconnectBtn_->Disable();
  statusButton_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { connect(); });
  disconnectBtn_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { disconnect(); });
  buttonRow_ = new wxBoxSizer(wxHORIZONTAL);
  buttonRow_->AddStretchSpacer();
  buttonRow_->Add(statusButton_, 0, wxALL, 6);
  buttonRow_->Add(new wxStaticText(buttonParent, wxID_ANY, " "), 0, wxALIGN_CENTER_VERTICAL);
  buttonRow_->Add(disconnectBtn_, 0, wxALL, 6);
  buttonRow_->AddStretchSpacer();

  // Comes last because the closures it posts use the labels, the light and both buttons.
  listenStatus();
  return panel;
}

void StatusPanel::listenStatus() {
  ListenStates(ctl_.Updates(), [this](const state::StatePtr& s) {
    // The strings are taken out here, so the posted closure carries its own copies and does not
    // need the state object.
    const std::string status = s->GetConnStatus();
    const std::string version = versionText(s->GetClientVersion(), s->GetServerVersion());
    const std::string hint = updateLabelText(s->GetUpdateStatus());
    ui_.Post([this, status, version, hint] {
      statusText_->SetLabel(U8(statusText(status)));
      updateStatusLight(status);
      updateButtonState(status);
      versionText_->SetLabel(U8(version));
      updateText_->SetLabel(U8(hint));
      // The new texts can differ in width, so the parent is laid out again to keep the row
      // centred.
      statusText_->GetParent()->Layout();
    });
  });
}

void StatusPanel::updateButtonState(const std::string& status) {
  // The gui:: prefix picks the free function; without it the name would find this member, which
  // hides it.
  const ButtonState b = gui::updateButtonState(status);
  statusButton_->Enable(b.connectEnabled);
  disconnectBtn_->Enable(b.disconnectEnabled);
}

void StatusPanel::updateStatusLight(const std::string& status) {
  const LightColours c = statusLightColours(status);
  statusLight_->SetColour(c.light);
  statusText_->SetForegroundColour(Colour(c.text));
  statusText_->Refresh();
}

void StatusPanel::connect() {
  // Disabled before the thread starts, so a second click cannot start another attempt. Only
  // updateButtonState enables it again, when a status arrives.
  statusButton_->Disable();
  statusText_->SetLabel(U8("连接状态: 连接中..."));
  updateStatusLight("connecting");
  statusText_->GetParent()->Layout();
  // Connect runs off the GUI thread so the window stays responsive. The task touches no widget, so
  // it takes just the controller's address.
  std::thread([ctl = &ctl_] { ctl->Connect(); }).detach();
}

void StatusPanel::disconnect() {
  disconnectBtn_->Disable();
  statusText_->SetLabel(U8("连接状态: 断开中..."));
  // The light takes the disconnected colours at once, while the text still says that the
  // disconnect is in progress.
  updateStatusLight("disconnected");
  statusText_->GetParent()->Layout();
  std::thread([this] {
    ctl_.Disconnect();
    // This thread may not touch widgets, so the final text goes back through ui_ after Disconnect
    // has returned.
    ui_.Post([this] {
      statusText_->SetLabel(U8("连接状态: 已断开"));
      statusText_->GetParent()->Layout();
    });
  }).detach();
}

wxWindow* TunnelPanel::Create(wxWindow* parent) {
  panel_ = new wxPanel(parent);
  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(Heading(panel_, "隧道列表"), 0, wxEXPAND | wxALL, 6);
  // A multi-line GTK entry shows no hint of its own: the placeholder stands
  // in for it while the list is empty.
  placeholder_ = new wxStaticText(panel_, wxID_ANY, U8("暂无隧道"));
  placeholder_->SetForegroundColour(Colour(kGrey128));
  tunnelList_ = new wxTextCtrl(panel_, wxID_ANY, "", wxDefaultPosition, wxDefaultSize,
                               wxTE_MULTILINE | wxTE_DONTWRAP | wxHSCROLL);
  box->Add(placeholder_, 0, wxALL, 8);
  box->Add(tunnelList_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
  panel_->SetSizer(box);
  // Puts the page in its empty state, with the placeholder shown, before the first update can
  // arrive.
  updateList({});
  listenTunnels();
  return panel_;
}

void TunnelPanel::listenTunnels() {
  ListenStates(ctl_.Updates(), [this](const state::StatePtr& s) {
    // The capture holds its own tunnel list, so the closure stays valid after the state is
    // released.
    ui_.Post([this, tunnels = s->GetTunnels()] { updateList(tunnels); });
  });
}

void TunnelPanel::updateList(const std::vector<entity::Tunnel>& tunnels) {
  const std::string text = formatTunnels(tunnels);
  // ChangeValue replaces the text without sending a text event, which SetValue would do.
  tunnelList_->ChangeValue(U8(text));
  placeholder_->Show(text.empty());
  panel_->Layout();
}

wxWindow* DashboardPanel::Create(wxWindow* parent) {
  auto* panel = new wxPanel(parent);
  auto* splitter = new wxSplitterWindow(panel, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                        wxSP_LIVE_UPDATE | wxSP_3DSASH);
  // On a resize the upper pane takes this share of the change: 100 more pixels of height give it
  // 35.
  splitter->SetSashGravity(kSplit);
  splitter->SetMinimumPaneSize(60);
  // The buttons get the outer panel as parent, not the splitter, so they can sit below both panes
  // in this panel's sizer.
  wxWindow* top = status_.Create(splitter, panel);
  wxWindow* bottom = tunnel_.Create(splitter);
  splitter->SplitHorizontally(top, bottom);
  // The divider sits at its share of the height once the splitter has one.
  splitter->Bind(wxEVT_SIZE, [splitter, placed = false](wxSizeEvent& e) mutable {
    // Lets the splitter's own size handling run as well; without it the panes would not follow the
    // new size.
    e.Skip();
    const int h = e.GetSize().GetHeight();
    // Heights of 100 or less are passed over as too small to divide. The flag makes this happen
    // once, so later resizes do not undo a divider the user has dragged.
    if (!placed && h > 100) {
      placed = true;
      // Deferred until the current size event has been handled. A height of 410 gives 143.5, cut
      // to 143.
      splitter->CallAfter(
          [splitter, h] { splitter->SetSashPosition(static_cast<int>(h * kSplit)); });
    }
  });
  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(splitter, 1, wxEXPAND);
  // Proportion 0 keeps the row at its natural height, while the splitter takes all the rest.
  box->Add(status_.ButtonRow(), 0, wxEXPAND);
  panel->SetSizer(box);
  return panel;
}

}  // namespace quobel::gui::wx

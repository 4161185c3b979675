#pragma once

// The dashboard tab: connection status with its light, versions, the update
// hint, the connect and disconnect buttons, and the tunnel list.

#include <memory>
#include <string>
#include <vector>

#include "control/controller.h"
#include "entity/tunnel.h"
#include "gui/status_view.h"
#include "gui/wx/ui_queue.h"
#include "gui/wx/wx_headers.h"

namespace quobel::gui::wx {

// A filled circle with an outline of width 10 in the same colour, drawn as a
// picture with a transparent surround so any page background shows through.
class StatusLight : public wxStaticBitmap {
 public:
  explicit StatusLight(wxWindow* parent);
  void SetColour(Rgb colour);

 private:
  wxBitmap draw(Rgb colour) const;
  const int size_;
};

// Threading: Create, connect and disconnect run on the GUI thread; the
// listener and the connect and disconnect tasks change widgets only through
// `ui`. The controller and the panel live until the process ends.
class StatusPanel {
 public:
  StatusPanel(control::Controller& ctl, UiQueue ui) : ctl_(ctl), ui_(std::move(ui)) {}

  // The status part inside `parent`; the button row is made inside
  // `buttonParent` and handed out by ButtonRow. Starts listenStatus.
  wxWindow* Create(wxWindow* parent, wxWindow* buttonParent);
  wxSizer* ButtonRow() { return buttonRow_; }

 private:
  void listenStatus();
  // GUI thread.
  void updateButtonState(const std::string& status);
  void updateStatusLight(const std::string& status);
  void connect();
  void disconnect();

  control::Controller& ctl_;
  const UiQueue ui_;
  wxStaticText* statusText_ = nullptr;
  wxStaticText* versionText_ = nullptr;
  wxStaticText* updateText_ = nullptr;
  wxButton* statusButton_ = nullptr;
  wxButton* disconnectBtn_ = nullptr;
  StatusLight* statusLight_ = nullptr;
  wxSizer* buttonRow_ = nullptr;
};

class TunnelPanel {
 public:
  TunnelPanel(control::Controller& ctl, UiQueue ui) : ctl_(ctl), ui_(std::move(ui)) {}
  wxWindow* Create(wxWindow* parent);

 private:
  void listenTunnels();
  void updateList(const std::vector<entity::Tunnel>& tunnels);  // GUI thread

  control::Controller& ctl_;
  const UiQueue ui_;
  wxPanel* panel_ = nullptr;
  wxTextCtrl* tunnelList_ = nullptr;
  wxStaticText* placeholder_ = nullptr;
};

class DashboardPanel {
 public:
  DashboardPanel(control::Controller& ctl, UiQueue ui) : status_(ctl, ui), tunnel_(ctl, ui) {}
  wxWindow* Create(wxWindow* parent);

 private:
  StatusPanel status_;
  TunnelPanel tunnel_;
};

}  // namespace quobel::gui::wx

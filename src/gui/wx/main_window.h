#pragma once

// The client's one window: four tabs, closed to the tray.

#include <memory>
#include <string>
#include <vector>

#include "control/controller.h"
#include "gui/wx/config_panel.h"
#include "gui/wx/dashboard_panel.h"
#include "gui/wx/log_panel.h"
#include "gui/wx/ui_queue.h"
#include "gui/wx/update_panel.h"
#include "gui/wx/wx_headers.h"

namespace quobel::gui::wx {

inline constexpr const char* kWindowTitle = "Quobel - 内网穿透客户端";
inline constexpr const char* kTrayTitle = "Quobel内网穿透";

// Threading: every operation on the GUI thread. Made once by the start-up and
// kept until the process ends; the frame itself goes with Close.
class MainWindow {
 public:
  // Builds the window and its four tabs, writing the progress lines.
  MainWindow(control::Controller& ctl, const std::string& cfgPath,
             std::vector<std::string> processArgs, const wxIconBundle& icon, const wxFont* font);

  // Shows the window, raises it and gives it the focus.
  void Show();
  // Ends the close interception, stops the hand-offs and closes the frame.
  void Close();

 private:
  void onClose(wxCloseEvent& e);

  control::Controller& ctl_;
  const UiQueue ui_;
  wxFrame* window_ = nullptr;
  std::unique_ptr<DashboardPanel> dashboardPanel_;
  std::unique_ptr<LogPanel> logPanel_;
  std::unique_ptr<ConfigPanel> configPanel_;
  std::unique_ptr<UpdatePanel> updatePanel_;
  bool intercept_ = false;
};

}  // namespace quobel::gui::wx

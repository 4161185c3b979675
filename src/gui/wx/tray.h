#pragma once

#include <functional>

#include "gui/wx/wx_headers.h"

namespace quobel::gui::wx {

// The tray icon with its menu. GUI thread only; onShow runs on it, onQuit
// must hand its slow work to a thread of its own.
class TrayIcon : public wxTaskBarIcon {
 public:
  TrayIcon(std::function<void()> onShow, std::function<void()> onQuit);

 protected:
  wxMenu* CreatePopupMenu() override;

 private:
  std::function<void()> onShow_;
  std::function<void()> onQuit_;
};

}  // namespace quobel::gui::wx

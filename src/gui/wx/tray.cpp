#include "gui/wx/tray.h"

#include "gui/wx/common.h"
#include "gui/wx/main_window.h"

namespace quobel::gui::wx {

namespace {
// Ids of our own: the stock quit id would make GTK add a Ctrl+Q accelerator.
constexpr int kShowId = wxID_HIGHEST + 101;
constexpr int kQuitId = wxID_HIGHEST + 102;
}  // namespace

TrayIcon::TrayIcon(std::function<void()> onShow, std::function<void()> onQuit)
    : onShow_(std::move(onShow)), onQuit_(std::move(onQuit)) {
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { onShow_(); }, kShowId);
  Bind(
      wxEVT_MENU, [this](wxCommandEvent&) { onQuit_(); }, kQuitId);
  Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) { onShow_(); });
}

wxMenu* TrayIcon::CreatePopupMenu() {
  auto* menu = new wxMenu(U8(kTrayTitle));
  menu->Append(kShowId, U8("显示主窗口"));
  menu->AppendSeparator();
  menu->Append(kQuitId, U8("退出"));
  return menu;
}

}  // namespace quobel::gui::wx

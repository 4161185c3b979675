/*
 * Builds the frame with its four tabs and controls what closing it means. While intercept_ is
 * true, a user's close only hides the frame, and Show brings it back. Close ends that state for
 * good: it stops the hand-offs, destroys the frame and clears window_, after which Show does
 * nothing.
 */
#include "gui/wx/main_window.h"

#include "gui/wx/common.h"

namespace quobel::gui::wx {

MainWindow::MainWindow(control::Controller& ctl, const std::string& cfgPath,
                       std::vector<std::string> processArgs, const wxIconBundle& icon,
                       const wxFont* font)
    : ctl_(ctl) {
  debugLine("[DEBUG] Creating window...");
  window_ = new wxFrame(nullptr, wxID_ANY, U8(kWindowTitle));
  if (font != nullptr) window_->SetFont(*font);  // inherited by every widget made below
  window_->SetIcons(icon);
  debugLine("[DEBUG] Window created");
  window_->SetSize(window_->FromDIP(wxSize(900, 600)));
  window_->SetMinSize(window_->FromDIP(wxSize(640, 420)));
  debugLine("[DEBUG] Window resized");
  window_->Centre();
  debugLine("[DEBUG] Window centered");

  debugLine("[DEBUG] Creating dashboard panel...");
  // The panel objects are members because their button handlers and listeners keep a pointer to
  // them; the widgets themselves belong to their wx parents.
  dashboardPanel_ = std::make_unique<DashboardPanel>(ctl_, ui_);
  debugLine("[DEBUG] Dashboard panel created");
  debugLine("[DEBUG] Creating log panel...");
  logPanel_ = std::make_unique<LogPanel>(ui_);
  debugLine("[DEBUG] Log panel created");

  debugLine("[DEBUG] Creating tabs...");
  auto* root = new wxPanel(window_);
  auto* tabs = new wxNotebook(root, wxID_ANY);
  tabs->AddPage(dashboardPanel_->Create(tabs), U8("仪表盘"), true);
  tabs->AddPage(logPanel_->Create(tabs), U8("日志查看"));
  configPanel_ = std::make_unique<ConfigPanel>(cfgPath, ui_);
  tabs->AddPage(configPanel_->Create(tabs), U8("系统配置"));
  updatePanel_ = std::make_unique<UpdatePanel>(ctl_, ui_, std::move(processArgs));
  tabs->AddPage(updatePanel_->Create(tabs), U8("检查更新"));
  debugLine("[DEBUG] Tabs created");

  debugLine("[DEBUG] Setting content...");
  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(tabs, 1, wxEXPAND);
  root->SetSizer(box);
  debugLine("[DEBUG] Content set");

  window_->Bind(wxEVT_CLOSE_WINDOW, &MainWindow::onClose, this);
  // Set once the whole window is built; from here on, a close that can be vetoed hides the frame.
  intercept_ = true;
}

void MainWindow::Show() {
  if (window_ == nullptr) return;
  // A minimised frame has to be restored first, as showing and raising it would leave it
  // minimised.
  if (window_->IsIconized()) window_->Iconize(false);
  window_->Show(true);
  window_->Raise();
  window_->SetFocus();
}

void MainWindow::Close() {
  intercept_ = false;
  // Stopped before the frame goes, because closures posted by the panels use widgets that are
  // destroyed with it.
  ui_.Stop();
  if (window_ != nullptr) window_->Destroy();
  window_ = nullptr;
}

void MainWindow::onClose(wxCloseEvent& e) {
  // A close that cannot be vetoed is passed on to the default handler, which destroys the frame.
  if (!intercept_ || !e.CanVeto()) {
    e.Skip();
    return;
  }
  e.Veto();
  window_->Hide();
  SendNotification(kTrayTitle, "程序已最小化到系统托盘，右键托盘图标可选择显示窗口或退出");
}

}  // namespace quobel::gui::wx

/*
 * Builds the update tab's widgets and keeps them in step with the view held by the update logic.
 * Button clicks and controller state go into the logic; the logic hands back a whole view, which
 * is posted to the GUI thread and painted there. Widget pointers are null until the tab is
 * created, so painting needs that step first.
 */
#include "gui/wx/update_panel.h"

#include <cmath>

#include "gui/wx/common.h"

namespace quobel::gui::wx {

namespace {
constexpr int kGaugeRange = 1000;
}

// The view is captured by value, so the posted function paints the view it was given, even if the
// logic has moved on by then.
UpdatePanel::UpdatePanel(control::Controller& ctl, UiQueue ui, std::vector<std::string> processArgs)
    : ctl_(ctl),
      ui_(std::move(ui)),
      updates_(ctl),
      logic_(std::make_unique<UpdatePanelLogic>(
          updates_, [this](const UpdateView& v) { ui_.Post([this, v] { show(v); }); },
          SystemRestart(std::move(processArgs)))) {}

// The child widgets belong to the panel, and the panel to its parent; the members just point at
// them.
wxWindow* UpdatePanel::Create(wxWindow* parent) {
  panel_ = new wxPanel(parent);
  auto* heading = Heading(panel_, "版本更新");
  auto* topLine = new wxStaticLine(panel_);
  currentVersion_ = new wxStaticText(panel_, wxID_ANY, "");
  latestVersion_ = new wxStaticText(panel_, wxID_ANY, "");
  statusLabel_ = new wxStaticText(panel_, wxID_ANY, "");
  progressBar_ = new wxGauge(panel_, wxID_ANY, kGaugeRange);
  auto* bottomLine = new wxStaticLine(panel_);
  updateBtn_ = new wxButton(panel_, wxID_ANY, U8("检查更新"));
  downloadBtn_ = new wxButton(panel_, wxID_ANY, U8("下载更新"));
  restartBtn_ = new wxButton(panel_, wxID_ANY, U8("重启生效"));
  updateBtn_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { logic_->doCheckUpdate(); });
  downloadBtn_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { logic_->doDownload(); });
  restartBtn_->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { logic_->doRestart(); });

  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(heading, 0, wxEXPAND | wxALL, 6);
  box->Add(topLine, 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
  box->Add(currentVersion_, 0, wxALL, 8);
  box->Add(latestVersion_, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
  box->Add(statusLabel_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  box->Add(progressBar_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
  box->Add(bottomLine, 0, wxEXPAND | wxLEFT | wxRIGHT, 6);
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->Add(updateBtn_, 0, wxALL, 6);
  buttons->Add(downloadBtn_, 0, wxALL, 6);
  buttons->Add(restartBtn_, 0, wxALL, 6);
  box->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL);
  panel_->SetSizer(box);

  // All widgets exist by now, so the current view can be painted directly. Listening starts
  // afterwards, once there is something to update.
  show(logic_->view());
  listenVersion();
  return panel_;
}

void UpdatePanel::listenVersion() {
  ListenStates(ctl_.Updates(), [this](const state::StatePtr& s) {
    logic_->onState(s->GetClientVersion(), s->GetServerVersion(), s->GetUpdateStatus());
  });
}

// Repaints every field from one view, so no earlier widget state has to be tracked.
void UpdatePanel::show(const UpdateView& v) {
  currentVersion_->SetLabel(U8(v.currentVersion));
  latestVersion_->SetLabel(U8(v.latestVersion));
  statusLabel_->SetLabel(U8(v.status));
  updateBtn_->Enable(v.checkEnabled);
  downloadBtn_->Show(v.downloadShown);
  downloadBtn_->Enable(v.downloadEnabled);
  restartBtn_->Show(v.restartShown);
  restartBtn_->Enable(v.restartEnabled);
  progressBar_->Show(v.progressShown);
  // Progress is a fraction: 0.4256 gives 425.6, rounded to step 426 of 1000.
  progressBar_->SetValue(static_cast<int>(std::lround(v.progress * kGaugeRange)));
  // Showing or hiding widgets and changing label lengths alters the space needed, so the sizer
  // must place them again.
  panel_->Layout();
}

}  // namespace quobel::gui::wx

/*
 * Builds the settings form from a snapshot of the shared configuration and hands edited values to
 * a ConfigPanelLogic. Create must run before a save, because saveConfig and show use the widget
 * pointers it sets. A save is a round trip: the GUI thread copies the fields into a ConfigForm,
 * the saves_ worker runs the logic on that copy, and ui_ brings the outcome back for show.
 */
#include "gui/wx/config_panel.h"

#include "config/record_lock.h"
#include "gui/wx/common.h"

namespace quobel::gui::wx {

ConfigPanel::ConfigPanel(std::string cfgPath, UiQueue ui, AutoStartOps ops)
    : ui_(std::move(ui)),
      logic_(std::make_unique<ConfigPanelLogic>(*config::GetConfig(), std::move(cfgPath),
                                                std::move(ops))) {}

wxWindow* ConfigPanel::Create(wxWindow* parent) {
  // The copy lets the lock go before widgets are made, and the form then shows one consistent set
  // of values.
  config::ClientConfig cfg;
  {
    std::lock_guard lk(config::RecordMutex());
    cfg = *config::GetConfig();
  }
  panel_ = new wxPanel(parent);
  // Widgets are made in reading order: that is the order of the Tab key and
  // of a screen reader, each label just before its field.
  auto* heading = Heading(panel_, "系统配置");
  auto* form = new wxFlexGridSizer(2, wxSize(12, 10));
  form->AddGrowableCol(1);
  // Adds only the label and returns the field with its own pointer type. The caller must add the
  // field next, or the later cells of the two-column grid shift by one.
  auto row = [&](const char* label, auto* field) {
    form->Add(new wxStaticText(panel_, wxID_ANY, U8(label)), 0, wxALIGN_CENTER_VERTICAL);
    return field;
  };
  serverAddr_ = row("服务器地址", new wxTextCtrl(panel_, wxID_ANY, U8(cfg.ServerAddr)));
  form->Add(serverAddr_, 1, wxEXPAND);
  serverAddr_->SetHint(U8("服务器地址"));
  authToken_ = row("认证令牌", new wxTextCtrl(panel_, wxID_ANY, U8(cfg.AuthToken),
                                              wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD));
  form->Add(authToken_, 1, wxEXPAND);
  authToken_->SetHint(U8("认证令牌"));
  logLevel_ = row("日志级别", new wxChoice(panel_, wxID_ANY));
  form->Add(logLevel_, 1, wxEXPAND);
  // Entries follow the order of kLogLevels, so saveConfig can use the selection as an index into
  // it.
  for (const char* level : kLogLevels) logLevel_->Append(level);
  logLevel_->SetSelection(logLevelIndex(cfg.LogLevel));  // -1 selects nothing
  autoStart_ =
      row("启动项", new wxCheckBox(panel_, wxID_ANY, U8("登录 Windows 后自动启动 GUI 客户端")));
  form->Add(autoStart_, 1, wxEXPAND);
  messageBox_ = new wxStaticText(panel_, wxID_ANY, "");

  const AutoStartState autoStart = logic_->loadAutoStartState();
  autoStart_->Enable(autoStart.available);
  autoStart_->SetValue(autoStart.checked);
  messageBox_->SetLabel(U8(autoStart.label));

  auto* saveBtn = new wxButton(panel_, wxID_ANY, U8("保存配置"));
  saveBtn->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { saveConfig(); });

  auto* box = new wxBoxSizer(wxVERTICAL);
  box->Add(heading, 0, wxEXPAND | wxALL, 6);
  box->Add(form, 0, wxEXPAND | wxALL, 12);
  box->AddStretchSpacer();
  box->Add(messageBox_, 0, wxEXPAND | wxLEFT | wxRIGHT, 12);
  box->Add(saveBtn, 0, wxALIGN_CENTER_HORIZONTAL | wxALL, 8);
  panel_->SetSizer(box);
  return panel_;
}

void ConfigPanel::saveConfig() {
  ConfigForm form;
  form.serverAddr = ToU8(serverAddr_->GetValue());
  form.authToken = ToU8(authToken_->GetValue());
  const int level = logLevel_->GetSelection();
  // With nothing selected, level is -1, which the cast would turn into a huge index; an empty
  // string is passed instead.
  form.logLevel = level == wxNOT_FOUND ? "" : kLogLevels[static_cast<std::size_t>(level)];
  form.autoStart = autoStart_->GetValue();
  // The form is captured by value, so edits made while the save waits do not change it, and the
  // worker reads no widget.
  saves_.Post([this, form] {
    SaveOutcome outcome = logic_->saveConfig(form);
    ui_.Post([this, outcome] { show(outcome); });
  });
}

void ConfigPanel::show(const SaveOutcome& outcome) {
  messageBox_->SetLabel(U8(outcome.label));
  panel_->Layout();
  SendNotification(outcome.notice.title, outcome.notice.body);
}

}  // namespace quobel::gui::wx

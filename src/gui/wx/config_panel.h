#pragma once

// The configuration tab: server address, token, log level and autostart,
// saved to the configuration file.

#include <memory>
#include <string>

#include "gui/config_form.h"
#include "gui/serial_worker.h"
#include "gui/wx/ui_queue.h"
#include "gui/wx/wx_headers.h"

namespace quobel::gui::wx {

// Threading: Create and the save button run on the GUI thread, which reads the
// form; the saves run one after another on the panel's worker, and their
// outcomes reach the label and the notification through `ui`. Lives until the
// process ends.
class ConfigPanel {
 public:
  ConfigPanel(std::string cfgPath, UiQueue ui, AutoStartOps ops = SystemAutoStart());
  wxWindow* Create(wxWindow* parent);

 private:
  void saveConfig();
  void show(const SaveOutcome& outcome);  // GUI thread

  const UiQueue ui_;
  std::unique_ptr<ConfigPanelLogic> logic_;
  SerialWorker saves_;
  wxPanel* panel_ = nullptr;
  wxTextCtrl* serverAddr_ = nullptr;
  wxTextCtrl* authToken_ = nullptr;
  wxChoice* logLevel_ = nullptr;
  wxCheckBox* autoStart_ = nullptr;
  wxStaticText* messageBox_ = nullptr;
};

}  // namespace quobel::gui::wx

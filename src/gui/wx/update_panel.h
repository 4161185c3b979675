#pragma once

// The update tab: check, download with progress, restart into the new build.

#include <memory>
#include <string>
#include <vector>

#include "control/controller.h"
#include "gui/update_flow.h"
#include "gui/wx/ui_queue.h"
#include "gui/wx/wx_headers.h"

namespace quobel::gui::wx {

// The controller behind the update panel's logic.
class ControllerUpdates final : public IUpdateController {
 public:
  explicit ControllerUpdates(control::Controller& ctl) : ctl_(ctl) {}
  util::Result<update::DeskUpgradeResult> CheckUpdateDesk() override {
    return ctl_.CheckUpdateDesk();
  }
  util::Status DownloadUpdateDesk(const std::string& pkgUrl, const std::string& pkgHash,
                                  const update::ProgressFn& onProgress) override {
    return ctl_.DownloadUpdateDesk(pkgUrl, pkgHash, onProgress);
  }
  void Shutdown(const std::string& message) override { ctl_.Shutdown(message); }

 private:
  control::Controller& ctl_;
};

// Threading: Create and the buttons run on the GUI thread; the listener and
// the check and download tasks change the view in the logic, whose every
// change reaches the widgets through `ui`. Lives until the process ends.
class UpdatePanel {
 public:
  UpdatePanel(control::Controller& ctl, UiQueue ui, std::vector<std::string> processArgs);
  wxWindow* Create(wxWindow* parent);

 private:
  void listenVersion();
  void show(const UpdateView& v);  // GUI thread

  control::Controller& ctl_;
  const UiQueue ui_;
  ControllerUpdates updates_;
  std::unique_ptr<UpdatePanelLogic> logic_;
  wxPanel* panel_ = nullptr;
  wxStaticText* currentVersion_ = nullptr;
  wxStaticText* latestVersion_ = nullptr;
  wxStaticText* statusLabel_ = nullptr;
  wxGauge* progressBar_ = nullptr;
  wxButton* updateBtn_ = nullptr;
  wxButton* downloadBtn_ = nullptr;
  wxButton* restartBtn_ = nullptr;
};

}  // namespace quobel::gui::wx

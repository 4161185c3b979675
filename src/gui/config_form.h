#pragma once

// The configuration panel's logic: the log-level choices, the autostart state
// and the save with its outcome table. No toolkit.

#include <array>
#include <functional>
#include <mutex>
#include <string>

#include "config/config.h"
#include "util/error.h"

namespace quobel::gui {

inline constexpr std::array<const char*, 4> kLogLevels{"debug", "info", "warn", "error"};

// The index of `level` among kLogLevels (exact comparison), or -1.
int logLevelIndex(const std::string& level);

std::string buildAutoStartMessage(bool previousEnabled, bool currentEnabled);

// The operating system seams; SystemAutoStart() gives the real ones.
struct AutoStartOps {
  std::function<util::Result<bool>()> isEnabled;
  std::function<util::Status(const std::string& exePath, const std::string& cfgPath)> enable;
  std::function<util::Status()> disable;
  std::function<util::Result<std::string>()> executablePath;
};
AutoStartOps SystemAutoStart();

// The widgets' values as a save reads them; logLevel is empty when no option
// is selected.
struct ConfigForm {
  std::string serverAddr;
  std::string authToken;
  std::string logLevel;
  bool autoStart = false;
};

struct Notice {
  std::string title;
  std::string body;
};

// The message label's text and the notification of one save.
struct SaveOutcome {
  std::string label;
  Notice notice;
};

struct AutoStartState {
  bool available = false;  // the check box is enabled
  bool checked = false;
  std::string label;  // the message label's text, empty when readable
};

struct autoStartApplyResult {
  std::string message;
  std::string notificationTitle;
  std::string notificationBody;
  bool currentEnabled = false;
};

// Threading: any thread. Saves run one after another (each holds the panel's
// save lock for its whole course), and the shared record is written under
// config::RecordMutex, so two saves close together never tear the record or
// the file. `record` must outlive the object.
class ConfigPanelLogic {
 public:
  ConfigPanelLogic(config::ClientConfig& record, std::string cfgPath, AutoStartOps ops);

  // Reads the autostart state, once at creation.
  AutoStartState loadAutoStartState();
  // Writes the form into the record, saves the record to the file, then
  // applies the autostart choice.
  SaveOutcome saveConfig(const ConfigForm& form);
  util::Result<autoStartApplyResult> applyAutoStart(bool target);

 private:
  config::ClientConfig& record_;
  const std::string cfgPath_;
  const AutoStartOps ops_;
  std::mutex saveMu_;  // held by a whole save
  bool autoStartAvailable_ = false;
  bool initialAutoStart_ = false;  // guarded by saveMu_ after creation
};

}  // namespace quobel::gui

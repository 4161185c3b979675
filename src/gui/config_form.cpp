/*
 * Turns the panel's form into a saved configuration and an autostart change, and words the result
 * for the label and the notification. A save updates the shared record, then the file, then the
 * autostart setting, and stops at the first step that fails without undoing the earlier ones.
 * Until loadAutoStartState has succeeded, a save leaves autostart alone.
 */
#include "gui/config_form.h"

#include <utility>

#include "autostart/autostart.h"
#include "config/record_lock.h"
#include "update/executable_path.h"

namespace quobel::gui {
namespace {

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  // For " ab " b is 1 and the last kept index is 2, so the length is 2 - 1 + 1 = 2.
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

int logLevelIndex(const std::string& level) {
  for (std::size_t i = 0; i < kLogLevels.size(); ++i) {
    if (level == kLogLevels[i]) return static_cast<int>(i);
  }
  return -1;
}

std::string buildAutoStartMessage(bool previousEnabled, bool currentEnabled) {
  if (!previousEnabled && currentEnabled) return "已开启开机自启，下次登录 Windows 后会自动启动";
  if (previousEnabled && !currentEnabled) return "已关闭开机自启，下次登录 Windows 后不会自动启动";
  if (currentEnabled) return "开机自启保持开启状态，没有变化";
  return "开机自启保持关闭状态，没有变化";
}

AutoStartOps SystemAutoStart() {
  return {autostart::IsEnabled, autostart::Enable, autostart::Disable,
          [] { return update::ExecutablePath(); }};
}

ConfigPanelLogic::ConfigPanelLogic(config::ClientConfig& record, std::string cfgPath,
                                   AutoStartOps ops)
    : record_(record), cfgPath_(std::move(cfgPath)), ops_(std::move(ops)) {}

AutoStartState ConfigPanelLogic::loadAutoStartState() {
  std::lock_guard lk(saveMu_);
  auto enabled = ops_.isEnabled();
  if (!enabled) {
    autoStartAvailable_ = false;
    return {false, false,
            autostart::IsUnsupported(enabled.error())
                ? "当前系统不支持开机自启设置"
                : "读取开机自启状态失败: " + enabled.error().message()};
  }
  autoStartAvailable_ = true;
  initialAutoStart_ = *enabled;
  return {true, *enabled, ""};
}

SaveOutcome ConfigPanelLogic::saveConfig(const ConfigForm& form) {
  std::lock_guard lk(saveMu_);
  config::ClientConfig snapshot;
  {
    // Taken after saveMu_ and released before the file is written, so readers of the record do not
    // wait for the disk. The snapshot carries the whole record, including the fields that the form
    // does not set.
    std::lock_guard recordLock(config::RecordMutex());
    record_.ServerAddr = form.serverAddr;
    record_.AuthToken = form.authToken;
    record_.LogLevel = form.logLevel;
    snapshot = record_;
  }
  if (auto saved = config::SaveConfig(snapshot, cfgPath_); !saved) {
    const std::string& why = saved.error().message();
    return {"保存失败: " + why, {"保存失败", why}};
  }
  auto applied = applyAutoStart(form.autoStart);
  if (!applied) {
    const std::string& why = applied.error().message();
    return {"配置已保存，但开机自启设置失败: " + why, {"开机自启设置失败", why}};
  }
  std::string text = "配置已保存";
  if (!applied->message.empty()) text += "，" + applied->message;
  return {text,
          {applied->notificationTitle.empty() ? "保存成功" : applied->notificationTitle,
           applied->notificationBody.empty() ? text : applied->notificationBody}};
}

// Takes no lock itself: saveConfig already holds saveMu_, and locking that mutex twice on one
// thread is not allowed.
util::Result<autoStartApplyResult> ConfigPanelLogic::applyAutoStart(bool target) {
  if (!autoStartAvailable_) {
    return autoStartApplyResult{"当前系统不支持开机自启设置", "保存成功",
                                "配置已保存，当前系统不支持开机自启设置", false};
  }
  const bool previous = initialAutoStart_;
  // The choice is applied even when it has not changed, so enabling again passes the present
  // executable and configuration paths.
  if (target) {
    auto exe = ops_.executablePath();
    if (!exe) return tl::unexpected(exe.error());
    if (auto st = ops_.enable(*exe, cfgPath_); !st) return tl::unexpected(st.error());
  } else if (auto st = ops_.disable(); !st) {
    return tl::unexpected(st.error());
  }
  // Reads the state back, so success is reported only when the system shows the requested setting.
  auto current = ops_.isEnabled();
  if (!current) return tl::unexpected(current.error());
  if (*current != target) return util::Fail("写入启动项后校验失败，请手动重新打开本页确认状态");
  // Becomes the baseline for the next save: going from off to on reports a change, and saving
  // again with on reports none.
  initialAutoStart_ = *current;
  const std::string message = buildAutoStartMessage(previous, *current);
  return autoStartApplyResult{message, "保存成功", "配置已保存，" + trim(message), *current};
}

}  // namespace quobel::gui

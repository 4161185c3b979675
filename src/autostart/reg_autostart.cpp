/*
 * Switches the client's start at log-on on and off and reports its state by running a registry
 * tool. Each method builds an argument list and hands it to runRegCommand, which turns a failed
 * start and a non-zero exit into one error form. Query and delete then read exit code 1 as "no
 * such value", while add treats it as a failure. The free functions at the end run the same
 * methods on a default-built object.
 */
#include "autostart/reg_autostart.h"

#include <string_view>
#include <utility>

#include "autostart/autostart.h"
#include "autostart/hidden_process.h"

namespace quobel::autostart {
namespace {

bool isBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == s.npos; }

}  // namespace

RegAutostart::RegAutostart(std::string program, std::string key)
    : program_(std::move(program)), key_(std::move(key)) {}

RegCommandResult RegAutostart::runRegCommand(const std::vector<std::string>& args) const {
  auto run = RunHidden(program_, args);
  // No exit code is set here, so isMissingValueErr cannot mistake a tool that never started for an
  // absent value.
  if (!run) return {"", RunError{run.error(), std::nullopt}};
  if (run->exitCode != 0) return {std::move(run->output), ExitError(run->exitCode)};
  return {std::move(run->output), std::nullopt};
}

util::Result<bool> RegAutostart::IsEnabled() const {
  // Only the value's presence counts; its data is not compared with any path.
  const auto r = runRegCommand({"query", key_, "/v", std::string(kValueName)});
  if (!r.error) return true;
  if (isMissingValueErr(*r.error)) return false;
  return tl::unexpected(formatRegCommandError("query autostart failed", *r.error, r.output));
}

util::Status RegAutostart::Enable(const std::string& exePath, const std::string& cfgPath) const {
  if (isBlank(exePath)) return util::Fail("empty executable path");
  if (isBlank(cfgPath)) return util::Fail("empty config path");
  // /f overwrites an existing value without the tool's confirmation prompt, so enabling again
  // replaces the stored paths.
  const auto r =
      runRegCommand({"add", key_, "/v", std::string(kValueName), "/t", std::string(kValueType),
                     "/d", autostartValueData(exePath, cfgPath), "/f"});
  if (r.error) {
    return tl::unexpected(formatRegCommandError("enable autostart failed", *r.error, r.output));
  }
  return {};
}

util::Status RegAutostart::Disable() const {
  const auto r = runRegCommand({"delete", key_, "/v", std::string(kValueName), "/f"});
  // An absent value is already the wanted state, so disabling twice succeeds.
  if (!r.error || isMissingValueErr(*r.error)) return {};
  return tl::unexpected(formatRegCommandError("disable autostart failed", *r.error, r.output));
}

util::Result<bool> IsEnabled() { return RegAutostart().IsEnabled(); }

util::Status Enable(const std::string& exePath, const std::string& cfgPath) {
  return RegAutostart().Enable(exePath, cfgPath);
}

util::Status Disable() { return RegAutostart().Disable(); }

}  // namespace quobel::autostart

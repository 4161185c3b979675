#include "control/run.h"

#include "config/config.h"
#include "log/log.h"
#include "state/state_manager.h"
#include "term/term_view.h"
#include "toolbox/server.h"
#include "tunnel/application.h"
#include "tunnel/traffic_log.h"

namespace quobel::control {

namespace {

void Override(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

}  // namespace

int Run(Controller& controller, const entity::CmdArgs& cmdArgs) {
  auto loaded = config::LoadConfig(cmdArgs.CfgPath);
  if (loaded.err) {
    log::Errorf("load config error: {}", *loaded.err);
    // A configuration that cannot be read ends the process as a failure.
    return 1;
  }
  auto& cfg = *loaded.cfg;
  Override(cfg.LogTo, cmdArgs.LogTo);
  Override(cfg.AuthToken, cmdArgs.AuthToken);
  Override(cfg.ServerAddr, cmdArgs.ServerAddr);
  Override(cfg.LogLevel, cmdArgs.LogLevel);

  (void)log::initLogger();
  log::Info("application start");

  auto stateM = state::NewStatManager(state::Version, &controller);
  state::SetStateManager(stateM);

  toolbox::ToolboxOptions toolboxOptions;
  toolboxOptions.listenAddr = cfg.ToolboxListen;
  (void)toolbox::StartToolboxServer(toolboxOptions);  // failures are logged by the server
  controller.SetToolboxStopper(toolbox::stopToolboxServer);
  controller.SetToolboxPort(toolbox::actualToolboxPort);

  // The command loop's listener is registered before anything can publish:
  // the dashboard asks the loop for the state while the hub waits on it, so a
  // publication that reached the hub before the loop's registration would
  // leave the hub, the dashboard and the loop waiting on one another.
  auto listener = controller.Updates().Reg();
  if (cfg.LogTo != "stdout") controller.AddView(term::NewTermView(controller));
  if (auto app = controller.appServer()) {
    controller.Go([app] { app->Run(); });
  }
  controller.startAutoUpdate();
  controller.RunCommandLoop(stateM, std::move(listener));
  return 0;
}

int RunTerminal(const entity::CmdArgs& cmdArgs) {
  auto controller = NewController(std::make_shared<tunnel::Application>());
  const int status = Run(*controller, cmdArgs);
  // The process ends without unwinding; write the traffic lines still queued.
  tunnel::TrafficLog::Get().Flush();
  return status;
}

}  // namespace quobel::control

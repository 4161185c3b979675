#include "gui/wx/desktop_app.h"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "config/config.h"
#include "control/controller.h"
#include "gui/font.h"
#include "gui/platform/toolkit_env.h"
#include "gui/wx/common.h"
#include "gui/wx/main_window.h"
#include "gui/wx/tray.h"
#include "log/log.h"
#include "state/state_manager.h"
#include "toolbox/server.h"
#include "toolbox/toolbox_files.h"
#include "tunnel/application.h"
#include "tunnel/traffic_log.h"

namespace quobel::gui::wx {
namespace {

// The toolkit application. It keeps no preferences and parses no options of
// its own; the start-up drives it step by step.
class DesktopApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

// The logo, the same picture the toolbox page shows, in the sizes a window
// manager and a tray ask for.
wxIconBundle appIcon() {
  wxIconBundle bundle;
  auto png = toolbox::toolboxFiles().ReadFile("logo.png");
  if (!png) return bundle;
  wxMemoryInputStream in(png->data(), png->size());
  wxImage image(in, wxBITMAP_TYPE_PNG);
  if (!image.IsOk()) return bundle;
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    wxIcon icon;
    icon.CopyFromBitmap(wxBitmap(image.Scale(size, size, wxIMAGE_QUALITY_HIGH)));
    bundle.AddIcon(icon);
  }
  return bundle;
}

// The theme's one change: a font able to show Chinese text, registered from
// its file and named by its face; none when no file is found.
std::optional<wxFont> chineseFont() {
  const std::string path = findChineseFont();
  if (path.empty()) return std::nullopt;
  const std::string face = FontFaceName(path);
  if (face.empty() || !wxFont::AddPrivateFont(U8(path))) return std::nullopt;
  wxFont font = *wxNORMAL_FONT;
  if (!font.SetFaceName(U8(face))) return std::nullopt;
  return font;
}

void Override(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

void applyCommandLine(const entity::CmdArgs& args) {
  auto cfg = config::GetConfig();
  Override(cfg->LogTo, args.LogTo);
  Override(cfg->AuthToken, args.AuthToken);
  Override(cfg->ServerAddr, args.ServerAddr);
  Override(cfg->LogLevel, args.LogLevel);
  // The desktop keeps its log on standard error and in the log panel.
  cfg->LogTo = "stdout";
}

void startToolbox(control::Controller& ctl) {
  toolbox::ToolboxOptions options;
  options.listenAddr = config::GetConfig()->ToolboxListen;
  (void)toolbox::StartToolboxServer(options);  // failures are logged by the server
  ctl.SetToolboxStopper(toolbox::stopToolboxServer);
  ctl.SetToolboxPort(toolbox::actualToolboxPort);
}

// Step 1: the toolkit application, or false when GTK cannot open the display.
bool createToolkit() {
  debugLine("[DEBUG] Creating wx application...");
  PrepareToolkitEnvironment();
  wxApp::SetInstance(new DesktopApp);
  int argc = 1;
  char arg0[] = "quobel";
  char* argv[] = {arg0, nullptr};
  if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) return false;
  // Toolkit messages go to standard error; a dialog would stop a tray app.
  delete wxLog::SetActiveTarget(new wxLogStderr);
  wxInitAllImageHandlers();
  debugLine("[DEBUG] wx application created");
  return true;
}

// Steps 5 and 6: a file that cannot be read leaves the defaults in place and
// says so in a notification.
void loadConfiguration(const entity::CmdArgs& cmdArgs) {
  debugLine("[DEBUG] Loading config...");
  auto loaded = config::LoadConfig(cmdArgs.CfgPath);
  if (loaded.err) {
    debugLine(("[DEBUG] Config load error: " + loaded.err->message()).c_str());
    SendNotification("配置加载失败", loaded.err->message());
  }
  debugLine("[DEBUG] Config loaded");
  applyCommandLine(cmdArgs);
}

// Step 11, only where a tray host exists; null otherwise.
TrayIcon* setUpTray(MainWindow* window, const std::shared_ptr<control::Controller>& ctl,
                    const wxIconBundle& icon) {
  if (!wxTaskBarIcon::IsAvailable()) return nullptr;
  auto* tray =
      new TrayIcon([window] { window->Show(); },
                   [ctl] { std::thread([ctl] { ctl->Shutdown("用户退出程序"); }).detach(); });
  tray->SetIcon(wxBitmapBundle::FromIconBundle(icon), U8(kTrayTitle));
#ifdef __WXMSW__
  // Windows shows notifications as balloons of a tray icon: ours, rather than
  // one more icon of wx's own for each notification.
  wxNotificationMessage::UseTaskBarIcon(tray);
#endif
  debugLine("[DEBUG] System tray set up");
  return tray;
}

// Step 13: the command loop on a thread of its own; when it has ended, the
// window closes and the event loop with it.
void startCommandLoop(const std::shared_ptr<control::Controller>& ctl, MainWindow* window,
                      TrayIcon* tray) {
  UiQueue appQueue;
  std::thread([ctl, window, tray, appQueue] {
    ctl->ProcessCommands();
    appQueue.Post([window, tray] {
      window->Close();
      if (tray != nullptr) {
#ifdef __WXMSW__
        wxNotificationMessage::UseTaskBarIcon(nullptr);
#endif
        tray->RemoveIcon();
        tray->Destroy();
      }
      wxTheApp->ExitMainLoop();
    });
  }).detach();
}

}  // namespace

int RunDesktopApp(const entity::CmdArgs& cmdArgs, std::vector<std::string> processArgs) {
  if (!DisplayNamed() || !createToolkit()) {
    debugLine(kNoDisplayText);
    return 2;
  }
  const wxIconBundle icon = appIcon();
  debugLine("[DEBUG] App icon set");
  const std::optional<wxFont> font = chineseFont();
  debugLine("[DEBUG] Theme set");
  log::SetLogCallback([](const std::string&) {});
  debugLine("[DEBUG] Log callback set");
  loadConfiguration(cmdArgs);

  debugLine("[DEBUG] Creating controller...");
  auto ctl = control::NewController(std::make_shared<tunnel::Application>());
  debugLine("[DEBUG] Controller created");
  debugLine("[DEBUG] Starting toolbox server...");
  startToolbox(*ctl);
  debugLine("[DEBUG] Toolbox server started");
  debugLine("[DEBUG] Initializing state manager...");
  state::SetStateManager(state::NewStatManager(state::Version, ctl.get()));
  debugLine("[DEBUG] State manager initialized");

  debugLine("[DEBUG] Creating main window...");
  // Kept until the process ends: listener threads refer to its panels.
  auto* window =
      new MainWindow(*ctl, cmdArgs.CfgPath, std::move(processArgs), icon, font ? &*font : nullptr);
  debugLine("[DEBUG] Main window created");
  TrayIcon* tray = setUpTray(window, ctl, icon);
  debugLine("[DEBUG] Showing window...");
  window->Show();
  debugLine("[DEBUG] Window shown");
  startCommandLoop(ctl, window, tray);

  debugLine("[DEBUG] Running app...");
  wxTheApp->OnRun();
  debugLine("[DEBUG] App exited");
  // The process ends without unwinding; write the traffic lines still queued.
  tunnel::TrafficLog::Get().Flush();
  return 0;
}

}  // namespace quobel::gui::wx

#pragma once

// The shared display state, the controller as views see it, and the view
// interface. The StateManager implementation lives in state_manager.h.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "entity/tunnel.h"

namespace quobel::util {
template <class T>
class Broadcast;
}

namespace quobel::state {

using UpdateStatus = int;
inline constexpr UpdateStatus UpdateNone = 0;
inline constexpr UpdateStatus UpdateInstalling = -1;
inline constexpr UpdateStatus UpdateReady = -2;
inline constexpr UpdateStatus UpdateAvailable = -3;

// The client's own version.
inline constexpr const char* Version = "4.0.4";

// The shared state. Getters and setters may be called from any thread; each
// setter publishes the state through the controller and returns once the hub
// has taken it.
class State {
 public:
  virtual ~State() = default;
  virtual std::string GetClientVersion() = 0;
  virtual std::string GetConnStatus() = 0;
  virtual std::string GetServerVersion() = 0;
  virtual std::vector<entity::Tunnel> GetTunnels() = 0;
  virtual UpdateStatus GetUpdateStatus() = 0;
  virtual void SetConnStatus(const std::string& status) = 0;
  virtual void SetServerVersion(const std::string& version) = 0;
  virtual void SetTunnels(const std::vector<entity::Tunnel>& tunnels) = 0;
  virtual void SetUpdateStatus(UpdateStatus status) = 0;
  virtual void Shutdown(const std::string& message) = 0;
};

using StatePtr = std::shared_ptr<State>;
using StateHub = util::Broadcast<StatePtr>;

// The controller as views see it.
class IController {
 public:
  virtual ~IController() = default;
  virtual std::string GetToolboxAddr() = 0;
  // Runs fn in a new thread under the crash guard.
  virtual void Go(std::function<void()> fn) = 0;
  // Posts a quit command; returns once the command loop has taken it.
  virtual void Shutdown(const std::string& message) = 0;
  // Waits for the command loop to hand out its current state (null when it
  // has none yet).
  virtual StatePtr State() = 0;
  // Publishes a state; returns once the hub has taken it.
  virtual void Update(StatePtr state) = 0;
  virtual StateHub& Updates() = 0;
};

// A view; Shutdown returns when the view has closed.
class View {
 public:
  virtual ~View() = default;
  virtual void Shutdown() = 0;
};

// The server connection as the controller drives it.
class IAppServer {
 public:
  virtual ~IAppServer() = default;
  virtual void Run() = 0;
  virtual void Stop() = 0;
  virtual void Disconnect() = 0;
};

// The process-wide current state used by the connection and update code;
// null until SetStateManager.
void SetStateManager(StatePtr stateM);
StatePtr stateManager();

}  // namespace quobel::state

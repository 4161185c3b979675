#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "entity/tunnel.h"
#include "state/state.h"

namespace quobel::state {

// The shared display state. Each field is read and written whole under one
// lock; no order between different fields is promised. Every setter stores its
// value, releases the lock and then publishes this object through the
// controller, changed or not, so it blocks until the controller's hub has
// taken the update; a setter must therefore not be called from a thread that
// the hub waits on (a listener). Made through NewStatManager only; the
// controller must outlive it.
class StateManager final : public State, public std::enable_shared_from_this<StateManager> {
 public:
  std::string GetClientVersion() override;
  std::string GetConnStatus() override;
  std::string GetServerVersion() override;
  // A copy: changing it leaves the state as it is.
  std::vector<entity::Tunnel> GetTunnels() override;
  UpdateStatus GetUpdateStatus() override;
  void SetConnStatus(const std::string& status) override;
  void SetServerVersion(const std::string& version) override;
  void SetTunnels(const std::vector<entity::Tunnel>& tunnels) override;
  void SetUpdateStatus(UpdateStatus status) override;
  // Asks the controller to quit with `message`.
  void Shutdown(const std::string& message) override;

 private:
  friend std::shared_ptr<StateManager> NewStatManager(std::string version, IController* controller);
  StateManager(std::string version, IController* controller);

  template <class F>
  void store(F&& write);

  std::mutex mu_;
  std::vector<entity::Tunnel> tunnels_;
  const std::string version_;
  std::string serverVersion_;
  std::string connStatus_;
  UpdateStatus updateStatus_ = UpdateNone;
  IController* const controller_;  // null: nothing to publish to
};

std::shared_ptr<StateManager> NewStatManager(std::string version, IController* controller);

}  // namespace quobel::state

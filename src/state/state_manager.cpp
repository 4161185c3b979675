/*
 * Keeps the values that the dashboard shows behind one mutex. Getters copy a field out under it;
 * setters go through store, which writes under the lock and then hands the object to the
 * controller. A second mutex guards the process-wide pointer that SetStateManager replaces and
 * stateManager copies out.
 */
#include "state/state_manager.h"

#include <utility>

namespace quobel::state {

StateManager::StateManager(std::string version, IController* controller)
    : version_(std::move(version)), controller_(controller) {}

std::shared_ptr<StateManager> NewStatManager(std::string version, IController* controller) {
  // std::make_shared cannot reach the private constructor, so this friend calls new itself.
  // Ownership by a shared_ptr is required: without it, shared_from_this in store would throw.
  return std::shared_ptr<StateManager>(new StateManager(std::move(version), controller));
}

// Needs no lock, because version_ is const and fixed at construction.
std::string StateManager::GetClientVersion() { return version_; }

std::string StateManager::GetConnStatus() {
  std::lock_guard<std::mutex> lk(mu_);
  return connStatus_;
}

std::string StateManager::GetServerVersion() {
  std::lock_guard<std::mutex> lk(mu_);
  return serverVersion_;
}

std::vector<entity::Tunnel> StateManager::GetTunnels() {
  std::lock_guard<std::mutex> lk(mu_);
  return tunnels_;
}

UpdateStatus StateManager::GetUpdateStatus() {
  std::lock_guard<std::mutex> lk(mu_);
  return updateStatus_;
}

template <class F>
void StateManager::store(F&& write) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    write();
  }
  // Publishing blocks on the hub, so it happens outside the lock: listeners
  // read the fields when they get the update.
  if (controller_ != nullptr) controller_->Update(shared_from_this());
}

void StateManager::SetConnStatus(const std::string& status) {
  store([&] { connStatus_ = status; });
}

void StateManager::SetServerVersion(const std::string& version) {
  store([&] { serverVersion_ = version; });
}

void StateManager::SetTunnels(const std::vector<entity::Tunnel>& tunnels) {
  store([&] { tunnels_ = tunnels; });
}

void StateManager::SetUpdateStatus(UpdateStatus status) {
  store([&] { updateStatus_ = status; });
}

void StateManager::Shutdown(const std::string& message) {
  if (controller_ != nullptr) controller_->Shutdown(message);
}

namespace {
// Never destroyed: threads that outlive main may still ask for the state.
std::mutex& currentMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
StatePtr& current() {
  static auto* state = new StatePtr;
  return *state;
}
}  // namespace

void SetStateManager(StatePtr stateM) {
  std::lock_guard<std::mutex> lk(currentMu());
  // Callers that already took a copy of the former pointer keep that object alive; only later
  // calls see the new one.
  current() = std::move(stateM);
}

StatePtr stateManager() {
  std::lock_guard<std::mutex> lk(currentMu());
  // Null until SetStateManager has stored a state.
  return current();
}

}  // namespace quobel::state

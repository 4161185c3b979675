#pragma once

// The real client (Application, Controller, StateManager) against an
// in-process tunnel server on loopback, with short protocol intervals.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "control/controller.h"
#include "state/state_manager.h"
#include "support/local_services.h"
#include "support/test_certs.h"
#include "support/test_client.h"
#include "support/test_server.h"
#include "tunnel/application.h"

namespace quobel::integration {

using namespace std::chrono_literals;

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s);

// Intervals short enough that reconnects and retries happen within a test.
tunnel::Timing FastTiming();

class ClientFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the tunnel server with these accounts.
  void StartServer(std::vector<tunnel_server::AccountConfig> accounts);
  void StartServer(tunnel_server::ServerConfig config);
  // Writes the client's configuration and starts a connection run.
  void StartClient(const std::string& token, const std::string& serverAddr = "");

  std::string Status() { return stateM_->GetConnStatus(); }
  bool WaitStatus(const std::string& status, std::chrono::milliseconds timeout = 10s);
  // What the command loop printed when it ended (the quit message).
  std::string Printed() { return out_.str(); }
  bool LoopEnded() { return loopEnded_.load(); }

  // What the client's Application is made with.
  tunnel::Timing timing_ = FastTiming();
  std::filesystem::path dir_;
  std::filesystem::path oldCwd_;
  std::unique_ptr<testing::TestServer> server_;
  std::shared_ptr<tunnel::Application> app_;
  std::shared_ptr<control::Controller> controller_;
  std::shared_ptr<state::StateManager> stateM_;

 private:
  std::ostringstream out_;
  std::thread loop_;
  std::thread run_;
  std::atomic<bool> loopEnded_{false};
};

}  // namespace quobel::integration

/*
 * Builds and tears down a complete client process state around each test: a private working
 * directory, a tunnel server, then the application, controller and state manager. StartClient
 * saves and reloads a real configuration file, wires the three objects together, and only then
 * starts two threads, one for the command loop and one for the connection run. TearDown ends both
 * before it stops the server.
 */
#include "client_fixture.h"

#include <fstream>
#include <random>

#include "config/config.h"
#include "config/config_for_test.h"
#include "log/log.h"

namespace quobel::integration {

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last check past the deadline, so even a zero timeout evaluates the predicate once.
  return pred();
}

tunnel::Timing FastTiming() {
  tunnel::Timing t;
  t.reconnectInterval = 200ms;
  t.connErrorPause = 50ms;
  t.heartbeatInterval = 300ms;
  t.inactivityLimit = 5000ms;
  t.probeTimeout = 1000ms;
  t.disconnectPoll = 10ms;
  return t;
}

void ClientFixture::SetUp() {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / ("quobel-it-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  // The client id file lives in the working directory.
  oldCwd_ = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
}

void ClientFixture::TearDown() {
  if (app_) app_->Stop();
  // The join below needs the command loop to end; a loop that already ended gets no second
  // request.
  if (controller_ && !loopEnded_.load()) controller_->Shutdown("");
  if (loop_.joinable()) loop_.join();
  if (run_.joinable()) run_.join();
  if (server_) server_->server().Stop();
  // Step out of the directory before deleting it.
  std::filesystem::current_path(oldCwd_);
  std::filesystem::remove_all(dir_);
}

void ClientFixture::StartServer(std::vector<tunnel_server::AccountConfig> accounts) {
  StartServer(testing::MakeTestServerConfig(std::move(accounts)));
}

void ClientFixture::StartServer(tunnel_server::ServerConfig config) {
  auto s = testing::TestServer::Start(std::move(config));
  ASSERT_TRUE(s) << s.error().message();
  server_ = std::move(*s);
}

void ClientFixture::StartClient(const std::string& token, const std::string& serverAddr) {
  const auto& certs = testing::GetTestCerts();
  config::ResetConfigForTest();
  config::ClientConfig cfg;
  // With no address given, server_ is dereferenced, so StartServer has to come first.
  cfg.ServerAddr = serverAddr.empty() ? server_->ServerAddr() : serverAddr;
  cfg.AuthToken = token;
  cfg.LogTo = "stdout";
  cfg.LogLevel = "info";
  cfg.TlsCertFile = certs.clientCert.string();
  cfg.TlsKeyFile = certs.clientKey.string();
  cfg.TlsCaFile = certs.ca.string();
  const auto path = (dir_ / "quobel.conf").string();
  ASSERT_TRUE(config::SaveConfig(cfg, path));
  auto loaded = config::LoadConfig(path);
  ASSERT_FALSE(loaded.err) << loaded.err->message();

  app_ = std::make_shared<tunnel::Application>(timing_);
  controller_ = control::NewController(app_, out_);
  stateM_ = state::NewStatManager(state::Version, controller_.get());
  state::SetStateManager(stateM_);
  loop_ = std::thread([this] {
    controller_->RunCommandLoop(stateM_);
    // Set after the loop has returned, so a test that sees LoopEnded() can read out_ without
    // racing this thread.
    loopEnded_.store(true);
  });
  run_ = std::thread([this] { app_->Run(); });
}

bool ClientFixture::WaitStatus(const std::string& status, std::chrono::milliseconds timeout) {
  return Eventually([&] { return Status() == status; }, timeout);
}

}  // namespace quobel::integration

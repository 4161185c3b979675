#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.h"
#include "support/random_bytes.h"
#include "support/test_client.h"
#include "support/test_server.h"
#include "tunnel_server/config.h"

// Binds `lhs` to the value of a util::Result, failing the test on its error.
#define QUOBEL_ASSIGN_OR_FAIL(lhs, expr)                                 \
  auto lhs##Result = (expr);                                             \
  ASSERT_TRUE(lhs##Result.has_value()) << lhs##Result.error().message(); \
  auto lhs = std::move(*lhs##Result)

namespace quobel::tunnel_server {

// Collects the server's event lines so that a test can wait for one.
class LogRecorder {
 public:
  EventLog Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  bool WaitFor(std::string_view needle,
               std::chrono::milliseconds timeout = testing::kDefaultTimeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(needle) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

using quobel::testing::RandomBytes;

inline std::string Text(const proto::Bytes& b) { return std::string(b.begin(), b.end()); }

// A server on loopback with the given accounts, and helpers to act as its client.
class ServerTest : public ::testing::Test {
 protected:
  void StartServer(std::vector<AccountConfig> accounts,
                   const std::function<void(ServerConfig&)>& adjust = {}) {
    ServerConfig config = testing::MakeTestServerConfig(std::move(accounts));
    config.Log = log_.Sink();
    if (adjust) adjust(config);
    auto server = testing::TestServer::Start(std::move(config));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    server_ = std::move(*server);
  }

  TunnelServer& server() { return server_->server(); }

  util::Result<std::unique_ptr<testing::TestClient>> Connect() {
    return testing::TestClient::Connect(server().TlsPort());
  }

  // A control connection registered for `token`.
  util::Result<std::unique_ptr<testing::TestClient>> RegisterControl(const std::string& token) {
    auto control = Connect();
    if (!control) return control;
    auto auth = (*control)->Register(token);
    if (!auth) return util::Fail(auth.error());
    if (!auth->Meta.Connection) return util::Fail("registration refused: " + Text(auth->Data));
    return control;
  }

  struct Pairing {
    proto::Message connected;  // as the control connection got it
    std::unique_ptr<testing::TestClient> proxy;
  };

  // Waits for the next visitor on `control` and pairs it with `proxy` (a new
  // proxy connection when null), as the client does.
  util::Result<Pairing> PairNext(testing::TestClient& control,
                                 std::unique_ptr<testing::TestClient> proxy = nullptr) {
    auto connected = control.Expect(proto::Message_CONNECTED);
    if (!connected) return util::Fail(connected.error());
    if (!proxy) {
      auto fresh = Connect();
      if (!fresh) return util::Fail(fresh.error());
      proxy = std::move(*fresh);
    }
    if (auto st = proxy->Send(proto::Message_CONNECTED, connected->Meta); !st) {
      return util::Fail(st.error());
    }
    return Pairing{std::move(*connected), std::move(proxy)};
  }

  // DATA and STREAM_DATA payload on `proxy` until `n` bytes have come; every
  // frame must be DATA of at most 64 KiB.
  static util::Result<std::string> ReadData(testing::TestClient& proxy, std::size_t n) {
    std::string out;
    while (out.size() < n) {
      auto m = proxy.Receive();
      if (!m) return util::Fail(m.error());
      if (m->Type != proto::Message_DATA) {
        return util::Fail("expected DATA, got type " + std::to_string(m->Type));
      }
      if (m->Data.size() > 65536) {
        return util::Fail("DATA of " + std::to_string(m->Data.size()) + " bytes");
      }
      out += Text(m->Data);
    }
    return out;
  }

  LogRecorder log_;
  std::unique_ptr<testing::TestServer> server_;
};

}  // namespace quobel::tunnel_server

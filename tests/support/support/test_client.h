#pragma once

// Hand-driven peers for tests against the tunnel server.
//
// TestClient speaks frames over mutual TLS, as the client does: register on a
// control connection, or act as a proxy connection by sending CONNECTED. Frames
// are read continuously in the background, so Receive only waits for what has
// arrived. TestPeer is a visitor on a public end point (plain TCP or TLS) and
// UdpPeer a UDP visitor. Every blocking member takes a time-out and fails on it.
// Members may be called from any thread; each object has its own I/O thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "proto/message.h"
#include "util/error.h"

namespace quobel::testing {

inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

struct ClientTls {
  std::filesystem::path cert, key, ca;
  std::string serverName = "localhost";  // checked against the server certificate
};

// The test client certificate from the test CA.
ClientTls DefaultClientTls();
// A client certificate from the unrelated CA (the server must refuse it).
ClientTls OtherCaClientTls();

class TestClient {
 public:
  // Connects to 127.0.0.1:port and completes the TLS handshake.
  static util::Result<std::unique_ptr<TestClient>> Connect(
      std::uint16_t port, const ClientTls& tls = DefaultClientTls(),
      std::chrono::milliseconds timeout = kDefaultTimeout);
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Writes one frame; returns once it is written.
  util::Status Send(const proto::Message& message);
  util::Status Send(proto::Message_MessageType type, const proto::Message_Meta& meta = {},
                    std::string_view data = {});
  util::Status SendRaw(std::span<const std::uint8_t> bytes);

  // The next frame other than KEEPALIVE (those are only counted).
  util::Result<proto::Message> Receive(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Receive, which must yield a frame of `type`.
  util::Result<proto::Message> Expect(proto::Message_MessageType type,
                                      std::chrono::milliseconds timeout = kDefaultTimeout);
  // The next frame including KEEPALIVE.
  util::Result<proto::Message> ReceiveAny(std::chrono::milliseconds timeout = kDefaultTimeout);

  // REGISTER with `token` as clientKey; returns the AUTH answer.
  util::Result<proto::Message> Register(const std::string& token,
                                        const std::string& clientId = "test-client-id",
                                        std::chrono::milliseconds timeout = kDefaultTimeout);

  // True once the server has ended the connection; frames that came before the
  // end stay readable.
  bool WaitClosed(std::chrono::milliseconds timeout = kDefaultTimeout);
  int KeepalivesSeen() const;
  void Close();

  struct Impl;

 private:
  explicit TestClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class TestPeer {
 public:
  static util::Result<std::unique_ptr<TestPeer>> ConnectTcp(
      std::uint16_t port, std::chrono::milliseconds timeout = kDefaultTimeout);
  // TLS without a client certificate; the server must match `serverName`
  // (also sent as SNI) and chain to `ca`.
  static util::Result<std::unique_ptr<TestPeer>> ConnectTls(
      std::uint16_t port, const std::filesystem::path& ca, const std::string& serverName,
      std::chrono::milliseconds timeout = kDefaultTimeout);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  util::Status Write(std::string_view bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  util::Result<std::string> ReadExactly(std::size_t n,
                                        std::chrono::milliseconds timeout = kDefaultTimeout);
  // Up to and including `delimiter`.
  util::Result<std::string> ReadUntil(std::string_view delimiter,
                                      std::chrono::milliseconds timeout = kDefaultTimeout);
  // Everything until the other side closes.
  util::Result<std::string> ReadToEnd(std::chrono::milliseconds timeout = kDefaultTimeout);
  // True once the other side has closed; unread bytes stay readable.
  bool WaitClosed(std::chrono::milliseconds timeout = kDefaultTimeout);
  void Close();

  struct Impl;

 private:
  explicit TestPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class UdpPeer {
 public:
  // A UDP socket connected to 127.0.0.1:port.
  static util::Result<std::unique_ptr<UdpPeer>> Open(std::uint16_t port);
  ~UdpPeer();
  util::Status Send(std::string_view datagram);
  util::Result<std::string> Receive(std::chrono::milliseconds timeout = kDefaultTimeout);

  struct Impl;

 private:
  explicit UdpPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quobel::testing

#pragma once

// Loopback sockets and a recording message handler for the data-plane tests.

#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "proto/message.h"
#include "tunnel/conn_handler.h"
#include "tunnel/runtime.h"

namespace quobel::tunnel::testing {

// Whether a socket of this kind can leave its io_context here (release()).
// Older Windows and wine 8 answer "operation not supported"; the client then
// keeps the socket on its own loop, and the tests expect that instead.
template <class Protocol>
bool SocketsCanChangeLoops(const Protocol& protocol) {
  asio::io_context io;
  typename Protocol::socket s(io, protocol);
  std::error_code ec;
  const auto fd = s.release(ec);
  if (ec) return false;
  typename Protocol::socket back(io);
  back.assign(protocol, fd, ec);
  return !ec;
}

// Polls pred until it holds or the time-out passes.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// A blocking peer socket and the other end of the same loopback TCP
// connection, made on `ex` so that a handler can own it.
struct TcpPair {
  asio::io_context peerContext;
  asio::ip::tcp::socket peer{peerContext};
  std::shared_ptr<TcpConn> conn;

  explicit TcpPair(Executor ex) {
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
    peer.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket accepted(ex);
    acceptor.accept(accepted);
    conn = std::make_shared<TcpConn>(std::move(accepted));
  }

  void Send(const proto::Bytes& bytes) { asio::write(peer, asio::buffer(bytes)); }
  void Send(const std::string& text) { asio::write(peer, asio::buffer(text)); }
  // Reads one whole frame.
  proto::Message ReceiveFrame() {
    auto header = Receive(4);
    const std::size_t total = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                              (std::size_t{header[2]} << 8) | header[3];
    auto body = Receive(total);
    header.insert(header.end(), body.begin(), body.end());
    proto::ByteReader reader{header, 0};
    auto m = proto::DecodeMessage(&reader);
    if (!m) throw std::runtime_error(m.error().message());
    return std::move(*m);
  }
  // Reads exactly n bytes.
  proto::Bytes Receive(std::size_t n) {
    proto::Bytes out(n);
    asio::read(peer, asio::buffer(out));
    return out;
  }
};

inline proto::Bytes Frame(proto::Message_MessageType type, const std::string& data = "",
                          proto::Message_Meta meta = {}) {
  proto::Message m;
  m.Type = type;
  m.Meta = std::move(meta);
  m.Data.assign(data.begin(), data.end());
  return *proto::EncodeMessageWithoutGzip(m);
}

// Decodes frames and records what the read loop hands it.
class RecordingHandler : public IMessageHandler {
 public:
  awaitable<void> ConnError(ConnHandlerPtr) override {
    std::lock_guard lk(mu_);
    connErrors_++;
    co_return;
  }
  awaitable<void> ConnSuccess(ConnHandlerPtr) override {
    std::lock_guard lk(mu_);
    connSuccesses_++;
    co_return;
  }
  util::Result<Incoming> Decode(proto::ByteReader* reader) override {
    {
      std::lock_guard lk(mu_);
      decodes_++;
      lastUnread_ = reader->Unread();
    }
    auto m = proto::DecodeMessage(reader);
    if (!m) return util::Fail(m.error());
    return Incoming(std::move(*m));
  }
  proto::Bytes Encode(const Outgoing& msg) override {
    if (const auto* m = std::get_if<const proto::Message*>(&msg)) {
      return *proto::EncodeMessageWithoutGzip(**m);
    }
    return {};
  }
  awaitable<void> MessageReceived(ConnHandlerPtr, Incoming& in) override {
    auto& m = std::get<proto::Message>(in);
    if (crashOn_ && m.Type == *crashOn_) throw std::runtime_error("boom in handler");
    std::lock_guard lk(mu_);
    messages_.push_back(std::move(m));
    co_return;
  }

  void CrashOn(proto::Message_MessageType t) { crashOn_ = t; }
  int decodes() {
    std::lock_guard lk(mu_);
    return decodes_;
  }
  std::size_t lastUnread() {
    std::lock_guard lk(mu_);
    return lastUnread_;
  }
  int connErrors() {
    std::lock_guard lk(mu_);
    return connErrors_;
  }
  int connSuccesses() {
    std::lock_guard lk(mu_);
    return connSuccesses_;
  }
  std::vector<proto::Message> messages() {
    std::lock_guard lk(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  int decodes_ = 0;
  std::size_t lastUnread_ = 0;
  int connErrors_ = 0;
  int connSuccesses_ = 0;
  std::vector<proto::Message> messages_;
  std::optional<proto::Message_MessageType> crashOn_;
};

}  // namespace quobel::tunnel::testing

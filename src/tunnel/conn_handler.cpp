#include "tunnel/conn_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include "log/log.h"
#include "util/panic.h"
#include "util/stack_trace.h"

namespace quobel::tunnel {

namespace {

// Smallest read buffer; a read is sized by what the socket says is waiting.
constexpr std::size_t kMinReadSize = 4096;
// Largest datagram a local UDP service can send.
constexpr std::size_t kMaxDatagram = 65536;

std::size_t ReadSizeFor(Conn& conn) {
  if (conn.IsDatagram()) return kMaxDatagram;
  return std::clamp(conn.ReadableBytes(), kMinReadSize, ReadBufferSize);
}

}  // namespace

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ConnHandler::ConnHandler(Executor executor) : strand_(asio::make_strand(executor)) {}

void ConnHandler::Touch(bool read, bool write) {
  const std::int64_t now = UnixNow();
  if (read) readTime_.store(now);
  if (write) writeTime_.store(now);
  lastActiveTime_.store(now);
}

void ConnHandler::Bind(ConnPtr conn, MessageHandlerPtr messageHandler) {
  std::unique_lock lk(mu_);
  conn_ = std::move(conn);
  messageHandler_.store(std::move(messageHandler));
  active_ = true;
}

awaitable<void> ConnHandler::Listen(ConnPtr conn, MessageHandlerPtr mh) {
  if (!conn) co_return;
  auto self = shared_from_this();
  {
    std::unique_lock lk(mu_);
    conn_ = conn;
    messageHandler_.store(mh);
    active_ = true;
    Touch(true, true);
  }

  std::exception_ptr crash;
  try {
    co_await mh->ConnSuccess(self);
    // Bytes of a frame that is not complete yet, in a buffer of exactly
    // their size.
    std::vector<std::uint8_t> held;
    for (;;) {
      if (held.size() > MaxReadBufSize) {
        log::Warnf("readBuf size ({} bytes) exceeds maximum limit ({} bytes), closing connection",
                   held.size(), MaxReadBufSize);
        break;
      }
      // Wait before allocating, so an idle connection holds no read buffer.
      if (auto ec = co_await conn->WaitReadable()) break;
      const std::size_t readSize = ReadSizeFor(*conn);
      const std::size_t total = held.size() + readSize;
      std::unique_ptr<std::uint8_t[]> buf(new std::uint8_t[total]);
      if (!held.empty()) std::memcpy(buf.get(), held.data(), held.size());
      auto [ec, n] = co_await conn->ReadSome(asio::buffer(buf.get() + held.size(), readSize));
      if (ec || n == 0) break;
      Touch(true, false);

      proto::ByteReader reader{std::span<const std::uint8_t>(buf.get(), held.size() + n), 0};
      while (reader.Unread() > 0) {
        auto decoded = mh->Decode(&reader);
        if (!decoded) {
          if (decoded.error() == proto::NotFullMessageError) break;
          log::Errorf("message decode err:{}", decoded.error());
          reader.pos = reader.buf.size();
          break;
        }
        co_await mh->MessageReceived(self, *decoded);
      }
      held.assign(reader.buf.begin() + static_cast<std::ptrdiff_t>(reader.pos), reader.buf.end());
      held.shrink_to_fit();
    }
  } catch (...) {
    crash = std::current_exception();
  }

  if (crash) {
    log::Errorf("conn handler run time panic: {}", util::PanicValue(crash));
    std::fputs(util::CurrentStackTrace(1 << 16).c_str(), stderr);
  }
  {
    std::unique_lock lk(mu_);
    if (conn_) conn_->Close();
    active_ = false;
  }
  MessageHandlerPtr bound = crash ? messageHandler_.load() : mh;
  if (bound) {
    try {
      co_await bound->ConnError(self);
    } catch (...) {
      log::Errorf("conn handler run time panic: {}", util::PanicValue(std::current_exception()));
      std::fputs(util::CurrentStackTrace(1 << 16).c_str(), stderr);
    }
  }
}

bool ConnHandler::Enqueue(const Outgoing& msg, std::function<void()> done) {
  std::shared_lock lk(mu_);
  auto mh = messageHandler_.load();
  if (!active_ || !conn_ || !mh) return false;
  proto::Bytes bytes = mh->Encode(msg);
  if (bytes.empty()) return false;
  Touch(false, true);
  {
    std::lock_guard q(queueMu_);
    queue_.push_back(Pending{std::move(bytes), std::move(done)});
    if (writing_) return true;
    writing_ = true;
  }
  asio::co_spawn(strand_, WriterLoop(), asio::detached);
  return true;
}

void ConnHandler::Write(const Outgoing& msg) { Enqueue(msg, nullptr); }

awaitable<void> ConnHandler::AsyncWrite(Outgoing msg) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &msg](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> done = [h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h] { std::move (*h)(); });
        };
        if (!Enqueue(msg, done)) done();
      },
      asio::use_awaitable);
}

awaitable<void> ConnHandler::WriterLoop() {
  auto self = shared_from_this();
  for (;;) {
    Pending item;
    {
      std::lock_guard q(queueMu_);
      if (queue_.empty()) {
        writing_ = false;
        co_return;
      }
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    ConnPtr conn;
    {
      std::shared_lock lk(mu_);
      conn = conn_;
    }
    std::error_code ec = asio::error::not_connected;
    if (conn) ec = co_await conn->WriteAll(asio::buffer(item.bytes));
    if (item.done) item.done();
    if (ec) FailPending();
  }
}

void ConnHandler::FailPending() {
  std::deque<Pending> dropped;
  {
    std::lock_guard q(queueMu_);
    dropped.swap(queue_);
  }
  for (auto& p : dropped) {
    if (p.done) p.done();
  }
}

void ConnHandler::CloseLocked() {
  if (!conn_) return;
  // The socket belongs to the strand; close it there.
  if (strand_.running_in_this_thread()) {
    conn_->Close();
  } else {
    asio::post(strand_, [c = conn_] { c->Close(); });
  }
}

bool ConnHandler::Remove() {
  std::unique_lock lk(mu_);
  const bool had = conn_ != nullptr;
  CloseLocked();
  active_ = false;
  return had;
}

void ConnHandler::CloseConn() {
  std::unique_lock lk(mu_);
  CloseLocked();
}

bool ConnHandler::IsActive() const {
  std::shared_lock lk(mu_);
  return active_;
}

std::string ConnHandler::Describe() const {
  bool active;
  {
    std::shared_lock lk(mu_);
    active = active_;
  }
  return fmt::format("&{{ReadTime:{} WriteTime:{} LastActiveTime:{} Active:{} NextConn:{}}}",
                     ReadTime(), WriteTime(), LastActiveTime(), active, NextConn() != nullptr);
}

}  // namespace quobel::tunnel

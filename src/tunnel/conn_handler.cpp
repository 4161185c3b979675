#include "tunnel/conn_handler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>

#include "log/log.h"
#include "tunnel/idle_memory.h"
#include "tunnel/read_buffer.h"
#include "util/panic.h"
#include "util/stack_trace.h"

namespace quobel::tunnel {

namespace {

// Largest datagram a local UDP service can send.
constexpr std::size_t kMaxDatagram = 65536;
// Least room for a stream read: a whole DATA frame with its meta.
constexpr std::size_t kMinStreamRoom = 96 * 1024;
// What a connection whose wait reads (ReadsWhileWaiting) reads while it
// waits: a small request or answer whole, in the one system call of the wait.
// Held for the loop's life, where the receive buffer is taken only once bytes
// have arrived.
constexpr std::size_t kWaitRead = 1024;

// A stream read takes what has arrived, up to ReadBufferSize, into room for at
// least a whole frame; a datagram needs room for the largest.
struct ReadRoom {
  std::size_t least;
  std::size_t most;
};
ReadRoom ReadRoomFor(const Conn& conn) {
  if (conn.IsDatagram()) return {kMaxDatagram, kMaxDatagram};
  return {kMinStreamRoom, ReadBufferSize};
}

// Datagrams read one after the other before the loop waits again; a burst
// ends sooner when the socket is empty, and the bound lets the loop's other
// connections have their turn.
constexpr std::size_t kDatagramBurst = 64;

// The next datagram of a burst, read without waiting; nothing when the loop
// has to wait (not a datagram connection, burst over, or none arrived).
std::optional<std::size_t> MoreDatagrams(Conn& conn, ReadBuffer& rb, const ReadRoom& room,
                                         std::size_t& burst) {
  if (!conn.IsDatagram() || burst == 0) {
    burst = 1;
    return std::nullopt;
  }
  if (burst++ >= kDatagramBurst) {
    burst = 1;
    return std::nullopt;
  }
  auto got = conn.DatagramArrived(rb.Prepare(room.least, room.most));
  if (!got) burst = 1;
  return got;
}

void ReportCrash(std::exception_ptr crash) {
  log::Errorf("conn handler run time panic: {}", util::PanicValue(crash));
  std::fputs(util::CurrentStackTrace(1 << 16).c_str(), stderr);
}

}  // namespace

// time() reads the seconds the system keeps anyway: cheaper than a clock read
// at every read and write of the data path, and whole seconds are all we keep.
std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

LoopExecutor LoopOf(const Executor& ex) {
  using Tracked = decltype(asio::require(std::declval<LoopExecutor>(),
                                         asio::execution::outstanding_work.tracked));
  if (const auto* e = ex.target<LoopExecutor>()) return *e;
  if (const auto* e = ex.target<Tracked>()) {
    return asio::require(*e, asio::execution::outstanding_work.untracked);
  }
  if (const auto* s = ex.target<asio::strand<Executor>>()) return LoopOf(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<LoopExecutor>>()) return s->get_inner_executor();
  util::Panic("a connection's executor is not an event loop's");
}

ConnHandler::ConnHandler(Executor executor) : strand_(LoopOf(executor)) {}

namespace {

// The times change once a second; a store at every message would make the
// other threads that read them (the heartbeat) reload their cache line.
void StoreTime(std::atomic<std::int64_t>& t, std::int64_t now) {
  if (t.load(std::memory_order_relaxed) != now) t.store(now);
}

}  // namespace

void ConnHandler::Touch(bool read, bool write) {
  const std::int64_t now = UnixNow();
  if (read) StoreTime(readTime_, now);
  if (write) StoreTime(writeTime_, now);
  StoreTime(lastActiveTime_, now);
}

void ConnHandler::Bind(ConnPtr conn, MessageHandlerPtr messageHandler) {
  std::unique_lock lk(mu_);
  datagram_.store(conn && conn->IsDatagram(), std::memory_order_relaxed);
  conn_ = std::move(conn);
  messageHandler_.store(std::move(messageHandler));
  active_ = true;
}

bool ConnHandler::MoveTo(const LoopExecutor& strand) {
  std::unique_lock lk(mu_);
  if (strand_ == strand) return true;
  if (!conn_ || !conn_->Rebind(strand)) return false;
  strand_ = strand;
  moved_ = true;
  return true;
}

awaitable<void> ConnHandler::Listen(ConnPtr conn, MessageHandlerPtr mh) {
  if (!conn) co_return;
  auto self = shared_from_this();
  {
    std::unique_lock lk(mu_);
    datagram_.store(conn->IsDatagram(), std::memory_order_relaxed);
    conn_ = conn;
    messageHandler_.store(mh);
    active_ = true;
    moved_.store(false);
    Touch(true, true);
  }

  std::exception_ptr crash;
  try {
    co_await mh->ConnSuccess(self);
  } catch (...) {
    crash = std::current_exception();
  }
  std::optional<proto::Bytes> carried;
  if (TakeMoved()) {
    carried = co_await asio::co_spawn(strand(), ReadLoop(conn, mh, crash, {}), asio::use_awaitable);
  } else {
    carried = co_await ReadLoop(conn, mh, crash, {});
  }
  // The rest of the loop runs where the connection now lives, as often as it
  // moves; this task waits for it, as the loop's own task.
  while (carried) {
    carried = co_await asio::co_spawn(strand(), ReadLoop(conn, mh, nullptr, std::move(*carried)),
                                      asio::use_awaitable);
  }
}

bool ConnHandler::TakeMoved() {
  // Moves happen on the read loop's own task, so no lock is needed to see one.
  return moved_.load(std::memory_order_relaxed) && moved_.exchange(false);
}

bool ConnHandler::MoveIdleTo(const Executor& loop) {
  std::unique_lock lk(mu_);
  if (&strand_.context() == &loop.context()) return true;
  // A message handler of this connection's read loop is the only caller; the
  // loop itself has no operation in flight then.
  if (!strand_.running_in_this_thread()) return false;
  {
    std::lock_guard q(queueMu_);
    if (writing_ || !queue_.empty()) return false;
  }
  LoopExecutor to = LoopOf(loop);
  if (!conn_ || !conn_->Rebind(to)) return false;
  strand_ = std::move(to);
  moved_ = true;
  return true;
}

awaitable<std::optional<proto::Bytes>> ConnHandler::ReadLoop(ConnPtr conn, MessageHandlerPtr mh,
                                                             std::exception_ptr crash,
                                                             proto::Bytes carried) {
  auto self = shared_from_this();
  if (!crash) {
    try {
      ReadBuffer rb;
      bool decodeCarried = !carried.empty();
      if (decodeCarried) {
        const auto room = ReadRoomFor(*conn);
        auto space =
            rb.Prepare(std::max(room.least, carried.size()), std::max(room.most, carried.size()));
        std::memcpy(space.data(), carried.data(), carried.size());
        rb.Commit(carried.size());
        proto::Bytes().swap(carried);
      }
      std::size_t burst = 0;
      // The last read filled its room: a local service sends faster than the
      // loop forwards, and the next read goes straight into the receive
      // buffer, without the wait's small read first.
      bool readFull = false;
      std::unique_ptr<std::uint8_t[]> first;
      if (conn->ReadsWhileWaiting()) first.reset(new std::uint8_t[kWaitRead]);
      for (;;) {
        if (rb.Held() > MaxReadBufSize) {
          log::Warnf("readBuf size ({} bytes) exceeds maximum limit ({} bytes), closing connection",
                     rb.Held(), MaxReadBufSize);
          break;
        }
        const auto room = ReadRoomFor(*conn);
        std::size_t n = 0;
        // A small read decoded where the wait left it, without a receive buffer.
        std::span<const std::uint8_t> inPlace;
        if (std::exchange(decodeCarried, false)) {
          // Bytes read before the move come first.
        } else if (auto more = MoreDatagrams(*conn, rb, room, burst)) {
          // Datagrams that arrived meanwhile, without a wait each.
          n = *more;
        } else if (std::exchange(readFull, false)) {
          auto space = rb.Prepare(room.least, room.most);
          n = conn->ReadArrived(space);
          // Nothing yet: the loop waits, as after any other read.
          if (n == 0) continue;
          readFull = n == space.size();
        } else if (first) {
          // Wait before taking a buffer, so an idle connection holds none.
          rb.Park();
          auto [ec, got] = co_await conn->WaitRead(asio::buffer(first.get(), kWaitRead));
          if (ec || got == 0) break;
          if (got < kWaitRead && rb.Held() == 0) {
            // All that had arrived, and nothing held before it.
            inPlace = {first.get(), got};
          } else {
            auto space = rb.Prepare(room.least, room.most);
            std::memcpy(space.data(), first.get(), got);
            n = got;
            // A full first read may have left more behind.
            if (got == kWaitRead) n += conn->ReadArrived(space + got);
            readFull = n == space.size();
          }
        } else {
          if (conn->IsDatagram()) co_await mh->ReadsDrained(self);
          rb.Park();
          if (auto ec = co_await conn->WaitReadable()) break;
          auto space = rb.Prepare(room.least, room.most);
          auto [ec, got] = co_await conn->ReadSome(space);
          // No bytes end a stream; on UDP they are an empty datagram.
          if (ec || (got == 0 && !conn->IsDatagram())) break;
          n = got;
        }
        rb.Commit(n);
        Touch(true, false);

        proto::ByteReader reader{inPlace.empty() ? rb.Data() : inPlace, 0};
        // An empty datagram is a datagram too (n is 0 only for those).
        for (bool first = true; first || reader.Unread() > 0; first = false) {
          const std::size_t at = reader.pos;
          auto decoded = mh->Decode(&reader);
          if (!decoded) {
            if (decoded.error() == proto::NotFullMessageError) break;
            log::Errorf("message decode err:{}", decoded.error());
            // A decoder that knows where the bad message ends has moved past
            // it; otherwise nothing held can be trusted.
            if (reader.pos > at) continue;
            reader.pos = reader.buf.size();
            break;
          }
          co_await mh->MessageReceived(self, *decoded);
          if (TakeMoved()) {
            if (mh->HoldsWrites()) co_await mh->SendHeld(self);
            const auto rest = reader.buf.subspan(reader.pos);
            co_return proto::Bytes(rest.begin(), rest.end());
          }
        }
        // Writes that point into the buffer go before it is reused.
        if (mh->HoldsWrites()) co_await mh->SendHeld(self);
        if (inPlace.empty()) {
          rb.Consume(reader.pos);
        } else if (reader.pos < inPlace.size()) {
          // The start of a message still incomplete waits for the rest in the
          // read buffer.
          const auto rest = inPlace.subspan(reader.pos);
          auto space = rb.Prepare(room.least, room.most);
          std::memcpy(space.data(), rest.data(), rest.size());
          rb.Commit(rest.size());
        }
      }
    } catch (...) {
      crash = std::current_exception();
    }
  }

  if (crash) ReportCrash(crash);
  {
    std::unique_lock lk(mu_);
    if (conn_) conn_->Close();
    active_ = false;
  }
  MessageHandlerPtr bound = crash ? messageHandler_.load() : mh;
  if (bound) {
    // A server connection keeps its TLS state through the pause of ConnError;
    // the free memory goes back to the system only once that has gone too.
    VisitorInUse ending;
    try {
      co_await bound->ConnError(self);
    } catch (...) {
      ReportCrash(std::current_exception());
    }
  }
  co_return std::nullopt;
}

ConnHandler::Queued ConnHandler::Enqueue(const Outgoing& msg, std::function<void()> done,
                                         WriteHere* here) {
  std::shared_lock lk(mu_);
  auto mh = messageHandler_.load();
  if (!active_ || !conn_ || !mh) return Queued::No;
  Pending out;
  // A caller that waits for its write keeps the bytes alive until then.
  if (here != nullptr) {
    out.view = mh->EncodedInPlace(msg);
    if (out.view.empty()) out.view = mh->EncodedHead(msg, out.bytes);
  }
  if (out.view.empty()) {
    out.bytes = mh->Encode(msg);
    if (out.bytes.empty()) return Queued::No;
  }
  Touch(false, true);
  if (here != nullptr) {
    std::lock_guard q(queueMu_);
    if (!writing_ && queue_.empty() && strand_.running_in_this_thread()) {
      // Nothing is queued and the caller runs on the connection's strand: it
      // writes the bytes itself instead of handing them to a writer.
      writing_ = true;
      here->conn = conn_;
      here->out = std::move(out);
      return Queued::WriteHere;
    }
    here->out = std::move(out);
    return Queued::Later;
  }
  out.done = std::move(done);
  Push(std::move(out), strand_);
  return Queued::Yes;
}

void ConnHandler::Push(Pending out, const LoopExecutor& strand) {
  {
    std::lock_guard q(queueMu_);
    queue_.push_back(std::move(out));
    if (writing_) return;
    writing_ = true;
  }
  asio::co_spawn(strand, WriterLoop(), asio::detached);
}

void ConnHandler::Write(const Outgoing& msg) { Enqueue(msg, nullptr, nullptr); }

awaitable<void> ConnHandler::AsyncWrite(Outgoing msg) {
  WriteHere here;
  const auto queued = Enqueue(msg, nullptr, &here);
  if (queued == Queued::No) co_return;
  if (queued == Queued::Later) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &here](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          here.out.done = [h] {
            auto ex = asio::get_associated_executor(*h);
            asio::post(ex, [h] { std::move (*h)(); });
          };
          Push(std::move(here.out), strand());
        },
        asio::use_awaitable);
    co_return;
  }
  std::error_code ec;
  if (here.out.HasHead()) {
    ec = co_await WriteOut(*here.conn, here.out);
  } else {
    // Not through WriteOut: a write the socket takes at once needs no coroutine.
    const auto buf = here.out.Buffer();
    const std::size_t done = here.conn->WriteNow(buf);
    if (done < buf.size()) ec = co_await here.conn->WriteAll(buf + done);
  }
  EndWriteHere(ec);
}

awaitable<std::error_code> ConnHandler::WriteOut(Conn& conn, const Pending& out) {
  const auto* body = out.view.data();
  if (out.HasHead()) {
    co_return co_await conn.WriteHeadAndBody(asio::buffer(out.bytes),
                                             asio::buffer(body, out.view.size()));
  }
  const auto buf = out.Buffer();
  const std::size_t done = conn.WriteNow(buf);
  if (done < buf.size()) co_return co_await conn.WriteAll(buf + done);
  co_return std::error_code{};
}

void ConnHandler::EndWriteHere(const std::error_code& ec) {
  if (ec) FailPending();
  {
    std::lock_guard q(queueMu_);
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
  }
  asio::co_spawn(strand(), WriterLoop(), asio::detached);
}

bool ConnHandler::IsDatagram() const { return datagram_.load(std::memory_order_relaxed); }

awaitable<void> ConnHandler::AsyncWriteDatagrams(std::span<const asio::const_buffer> datagrams) {
  ConnPtr conn;
  {
    std::shared_lock lk(mu_);
    if (!active_ || !conn_ || !messageHandler_.load() || datagrams.empty()) co_return;
    std::lock_guard q(queueMu_);
    // As in Enqueue: only a writer on the connection's strand, with nothing
    // queued before it, writes itself.
    if (conn_->IsDatagram() && !writing_ && queue_.empty() && strand_.running_in_this_thread()) {
      writing_ = true;
      conn = conn_;
      Touch(false, true);
    }
  }
  std::size_t done = 0;
  std::error_code failed;
  if (conn) {
    while (done < datagrams.size()) {
      std::error_code ec;
      done += conn->SendDatagrams(datagrams.subspan(done), ec);
      if (!ec) break;
      // That datagram is lost, as a failed send of one datagram would lose it;
      // the rest are still tried.
      failed = ec;
      ++done;
    }
    // The socket is full: the rest wait for room, one by one.
    for (; done < datagrams.size(); ++done) {
      if (auto ec = co_await conn->WriteAll(datagrams[done])) failed = ec;
    }
    EndWriteHere(failed);
    co_return;
  }
  for (; done < datagrams.size(); ++done) {
    const auto* p = static_cast<const std::uint8_t*>(datagrams[done].data());
    Outgoing one = std::span<const std::uint8_t>(p, datagrams[done].size());
    co_await AsyncWrite(std::move(one));
  }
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
    if (conn) ec = co_await WriteOut(*conn, item);
    if (item.done) item.done();
    if (ec) FailPending();
  }
}

void ConnHandler::FailPending() {
  std::list<Pending> dropped;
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

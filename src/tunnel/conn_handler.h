#pragma once

// One network connection with its read loop and its write queue.
//
// Threading: Listen runs on the handler's strand: the executor of the event
// loop it lives on, which one thread runs, so that the loop's handlers run one
// at a time as on an Asio strand, without a strand's queue and lock at every
// completion. Write and AsyncWrite may be called from any thread at any time,
// also before Listen or after the loop has ended (then nothing is sent).
// Frames are written one at a time in the order they were queued, so they
// never interleave. The handler is shared by its read loop, its partner's
// NextConn, the pool and the message handlers; it lives as long as any of
// them refers to it. A local connection joins the loop of its proxy
// connection (MoveTo), so that the bytes of a visitor cross between the two
// without a thread hand-off.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>

#include "proto/message.h"
#include "tunnel/asio_types.h"
#include "tunnel/conn.h"
#include "tunnel/message_handler.h"
#include "util/guarded_ptr.h"

namespace quobel::tunnel {

inline constexpr std::size_t ReadBufferSize = 262144;
// The cached I/O buffers (TakeIoBuffer): a receive of ReadBufferSize, or the
// TLS records of a message read in one such receive, with its frame's head,
// whole.
inline constexpr std::size_t IoBufferSize = ReadBufferSize + 8192;
inline constexpr std::size_t MaxReadBufSize = 16777216;

// The executor of one event loop of the data plane (an io_context that one
// thread runs): what serialises the work of a connection.
using LoopExecutor = asio::io_context::executor_type;
// The loop that `ex` runs on: an io_context's executor, or one of its strands.
// Anything else is a caller bug (Panic).
LoopExecutor LoopOf(const Executor& ex);

class ConnHandler : public std::enable_shared_from_this<ConnHandler> {
 public:
  explicit ConnHandler(Executor executor);
  ConnHandler(const ConnHandler&) = delete;
  ConnHandler& operator=(const ConnHandler&) = delete;

  // Binds the connection and the message handler and runs the read loop;
  // completes when the loop has ended and ConnError has returned. Must be
  // spawned on strand().
  awaitable<void> Listen(ConnPtr conn, MessageHandlerPtr messageHandler);

  // Encodes msg with the bound message handler and queues it. A failed write
  // is not reported: the read loop notices a broken connection.
  void Write(const Outgoing& msg);
  // As Write, and completes once the bytes have been handed to the socket (or
  // were dropped). The data path awaits this so a slow peer slows its reader.
  awaitable<void> AsyncWrite(Outgoing msg);

  // Each of `datagrams` as one message, in order, as AsyncWrite one after the
  // other would send them, in as few system calls as the connection allows
  // (one for the lot on a local UDP socket with room). The bytes must live
  // until it completes.
  awaitable<void> AsyncWriteDatagrams(std::span<const asio::const_buffer> datagrams);
  // Whether the connection carries datagrams (a local UDP service).
  bool IsDatagram() const;

  // Sets conn, message handler and Active under the lock, for a connection
  // whose read loop is about to start.
  void Bind(ConnPtr conn, MessageHandlerPtr messageHandler);
  // Closes the connection, if any, and marks the handler inactive. Returns
  // whether there was a connection to close.
  bool Remove();
  bool IsActive() const;
  // Closes the connection (the read loop then ends) and leaves Active alone.
  void CloseConn();
  // Moves the connection onto `strand` (another handler's), where the read
  // loop then continues. Only from ConnSuccess: before the first read and
  // before any other task writes to this handler. False when the connection
  // cannot move; the handler then stays on its own strand.
  bool MoveTo(const LoopExecutor& strand);
  // Moves the connection to a strand of `loop` from within its own read loop
  // (a message handler's MessageReceived): the loop carries on there with the
  // next message. Nothing moves while a write is under way, or when the
  // connection cannot move; returns whether the connection lives on `loop`.
  bool MoveIdleTo(const Executor& loop);

  LoopExecutor strand() const {
    std::shared_lock lk(mu_);
    return strand_;
  }

  std::shared_ptr<ConnHandler> NextConn() const { return next_.load(); }
  void SetNextConn(std::shared_ptr<ConnHandler> next) { next_.store(std::move(next)); }
  MessageHandlerPtr messageHandler() const { return messageHandler_.load(); }
  void SetMessageHandler(MessageHandlerPtr mh) { messageHandler_.store(std::move(mh)); }

  std::int64_t ReadTime() const { return readTime_.load(); }
  std::int64_t WriteTime() const { return writeTime_.load(); }
  std::int64_t LastActiveTime() const { return lastActiveTime_.load(); }
  // "&{ReadTime:… WriteTime:… LastActiveTime:… Active:… NextConn:…}"
  std::string Describe() const;

 private:
  struct Pending {
    proto::Bytes bytes;
    // The caller's own bytes instead, for a caller that waits for done; with
    // `bytes` as the head of the frame whose payload they are (HasHead).
    std::span<const std::uint8_t> view;
    std::function<void()> done;  // may be empty
    bool HasHead() const { return !view.empty() && !bytes.empty(); }
    // The whole message, when it has no separate head.
    asio::const_buffer Buffer() const {
      return view.empty() ? asio::buffer(bytes) : asio::buffer(view.data(), view.size());
    }
  };
  // Hands `out` to `conn`: at once as far as the socket takes it, then waiting.
  static awaitable<std::error_code> WriteOut(Conn& conn, const Pending& out);
  // Where Enqueue leaves the bytes that the caller may write itself.
  struct WriteHere {
    Pending out;
    ConnPtr conn;
  };
  // No: nothing to send. Yes: queued for the writer. WriteHere: the caller
  // writes here->out itself, then hands on to the writer. Later: encoded
  // into here->out, for the caller to Push.
  enum class Queued { No, Yes, WriteHere, Later };
  Queued Enqueue(const Outgoing& msg, std::function<void()> done, WriteHere* here);
  // After the caller wrote its bytes itself (Queued::WriteHere): frames that
  // other tasks queued meanwhile go out after them.
  void EndWriteHere(const std::error_code& ec);
  void Push(Pending out, const LoopExecutor& strand);
  awaitable<void> WriterLoop();
  // Reads and dispatches until the connection ends, then reports its end;
  // or, when the connection moved to another strand meanwhile, returns the
  // bytes read and not yet decoded, for the loop to go on with there.
  awaitable<std::optional<proto::Bytes>> ReadLoop(ConnPtr conn, MessageHandlerPtr mh,
                                                  std::exception_ptr crash, proto::Bytes carried);
  bool TakeMoved();
  void FailPending();
  void Touch(bool read, bool write);
  void CloseLocked();

  mutable std::shared_mutex mu_;
  LoopExecutor strand_;  // guarded by mu_; changed only by MoveTo and MoveIdleTo
  // Set under mu_ with the strand; read without it by the read loop, after
  // every message.
  std::atomic<bool> moved_{false};
  std::atomic<std::int64_t> readTime_{0};
  std::atomic<std::int64_t> writeTime_{0};
  std::atomic<std::int64_t> lastActiveTime_{0};
  // Whether conn_ carries datagrams; set with it.
  std::atomic<bool> datagram_{false};
  bool active_ = false;  // guarded by mu_
  ConnPtr conn_;         // guarded by mu_
  util::GuardedPtr<std::shared_ptr<ConnHandler>> next_;
  util::GuardedPtr<MessageHandlerPtr> messageHandler_;

  std::mutex queueMu_;
  // A list, not a deque: an empty queue, that of every idle connection, holds
  // no memory.
  std::list<Pending> queue_;  // guarded by queueMu_
  bool writing_ = false;      // guarded by queueMu_
};

using ConnHandlerPtr = std::shared_ptr<ConnHandler>;

std::int64_t UnixNow();

}  // namespace quobel::tunnel

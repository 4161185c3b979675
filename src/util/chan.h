#pragma once

// Rendezvous channels and select for the control plane, on plain threads.
//
// Chan<T> has no buffer: a send completes only when a receiver takes the value
// (and the other way round). Close is idempotent and wakes every blocked party:
// a receive on a closed channel reports "closed" at once, a send on a closed
// channel fails at once. Every operation may be called from any thread. A
// channel must outlive the operations on it that are still under way, with one
// relief: a party whose own operation has completed may destroy the channel at
// once, even while its peer is still leaving its call.
//
// Select waits on several send and receive cases at once and completes exactly
// one of them; when several are ready, one is picked at random so that no case
// starves. A case with a null channel is never ready.

#include <chrono>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace quobel::util {

namespace detail {

struct SelectState;
struct SelectImpl;

// One blocked case of one Select call, parked in a channel's queue.
struct Waiter {
  SelectState* sel;
  int index;   // the case's position in its Select call
  void* slot;  // sender: the T to move from; receiver: the std::optional<T> to fill
};

// The untyped part of a channel: its lock, its queues of blocked parties and
// the closed flag. All fields are guarded by mu.
class ChanBase {
 public:
  ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;

  void Close();
  bool Closed();

 private:
  friend struct SelectImpl;
  std::mutex mu;
  bool closed = false;
  std::deque<Waiter*> recvq;
  std::deque<Waiter*> sendq;
};

using TransferFn = void (*)(void* from, void* to);

template <class T>
void Transfer(void* from, void* to) {
  static_cast<std::optional<T>*>(to)->emplace(std::move(*static_cast<T*>(from)));
}

}  // namespace detail

template <class T>
class Chan;
class SelectCase;
template <class T>
SelectCase SendCase(Chan<T>* ch, T& value);
template <class T>
SelectCase RecvCase(Chan<T>* ch, std::optional<T>& out);

// One case of a Select; build it with SendCase or RecvCase. It refers to the
// channel and the value slot, both of which must outlive the Select call.
class SelectCase {
 public:
  enum class Kind { Send, Recv };

 private:
  SelectCase(detail::ChanBase* ch, Kind kind, void* slot, detail::TransferFn transfer)
      : ch_(ch), kind_(kind), slot_(slot), transfer_(transfer) {}

  template <class T>
  friend SelectCase SendCase(Chan<T>* ch, T& value);
  template <class T>
  friend SelectCase RecvCase(Chan<T>* ch, std::optional<T>& out);
  friend struct detail::SelectImpl;

  detail::ChanBase* ch_;
  Kind kind_;
  void* slot_;
  detail::TransferFn transfer_;
};

// The outcome of a Select: the index of the completed case, or -1 when nothing
// was ready in time (TrySelect, SelectUntil); ok is false when the chosen case
// completed because its channel is closed (nothing was sent or received).
struct Selected {
  int index;
  bool ok;
};

namespace detail {
struct SelectImpl {
  // deadline: none blocks for ever; a time in the past only polls.
  static Selected Run(std::span<const SelectCase> cases,
                      const std::optional<std::chrono::steady_clock::time_point>& deadline);
};
}  // namespace detail

inline Selected Select(std::span<const SelectCase> cases) {
  return detail::SelectImpl::Run(cases, std::nullopt);
}
inline Selected Select(std::initializer_list<SelectCase> cases) {
  return Select(std::span<const SelectCase>(cases.begin(), cases.size()));
}

// Like Select, but gives up at the deadline with index -1.
inline Selected SelectUntil(std::initializer_list<SelectCase> cases,
                            std::chrono::steady_clock::time_point deadline) {
  return detail::SelectImpl::Run(std::span<const SelectCase>(cases.begin(), cases.size()),
                                 deadline);
}
template <class Rep, class Period>
Selected SelectFor(std::initializer_list<SelectCase> cases,
                   std::chrono::duration<Rep, Period> timeout) {
  return SelectUntil(cases, std::chrono::steady_clock::now() + timeout);
}

// Completes a case only if one is ready right now; index -1 otherwise.
inline Selected TrySelect(std::initializer_list<SelectCase> cases) {
  return SelectUntil(cases, std::chrono::steady_clock::time_point::min());
}

template <class T>
class Chan : public detail::ChanBase {
  // A transfer happens under channel locks; a throwing move would lose a
  // party that was already dequeued.
  static_assert(std::is_nothrow_move_constructible_v<T>,
                "channel values must move without throwing");

 public:
  // Blocks until a receiver took v; false if the channel is or gets closed.
  bool Send(T v) { return Select({SendCase(this, v)}).ok; }
  // Gives up after the time-out; false if the value was not taken.
  template <class Rep, class Period>
  bool SendFor(T v, std::chrono::duration<Rep, Period> timeout) {
    return SelectFor({SendCase(this, v)}, timeout).ok;
  }
  bool TrySend(T v) { return TrySelect({SendCase(this, v)}).ok; }

  // Blocks until a sender hands over a value; nullopt once the channel is closed.
  std::optional<T> Recv() {
    std::optional<T> out;
    Select({RecvCase(this, out)});
    return out;
  }
  // nullopt when closed or timed out.
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::optional<T> out;
    SelectFor({RecvCase(this, out)}, timeout);
    return out;
  }
  std::optional<T> TryRecv() {
    std::optional<T> out;
    TrySelect({RecvCase(this, out)});
    return out;
  }
};

// Sends value on ch when chosen; value is moved from only if the send happened.
template <class T>
SelectCase SendCase(Chan<T>* ch, T& value) {
  return SelectCase(ch, SelectCase::Kind::Send, &value, &detail::Transfer<T>);
}
template <class T>
SelectCase SendCase(Chan<T>& ch, T& value) {
  return SendCase(&ch, value);
}

// Receives into out when chosen; out stays empty if the channel was closed.
template <class T>
SelectCase RecvCase(Chan<T>* ch, std::optional<T>& out) {
  return SelectCase(ch, SelectCase::Kind::Recv, &out, &detail::Transfer<T>);
}
template <class T>
SelectCase RecvCase(Chan<T>& ch, std::optional<T>& out) {
  return RecvCase(&ch, out);
}

}  // namespace quobel::util

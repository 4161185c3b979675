#pragma once

// A fan-out hub: every value put into In() is handed to each registered
// listener in registration order, waiting on each until it has taken the
// value, before the hub takes the next one. Every queue is unbuffered, so a
// publisher returns once the hub has taken its value, and a listener that stops
// receiving stalls every later publication.
//
// Threading: Reg, UnReg, In and Publish may be called from any thread. A
// listener must keep receiving until UnReg has returned (UnReg itself drains
// the listener while it waits). The hub runs on a thread of its own from
// construction until destruction; the destructor stops it even while it waits
// on a listener, and must not run while another thread still uses the hub.

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "util/chan.h"

namespace quobel::util {

template <class T>
class Broadcast {
 public:
  // Listeners are compared by identity.
  using Listener = std::shared_ptr<Chan<T>>;

  Broadcast() : hub_([this] { run(); }) {}
  ~Broadcast() {
    quit_.Close();
    hub_.join();
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // A new listener queue, registered once the call returns.
  Listener Reg() {
    auto listener = std::make_shared<Chan<T>>();
    Reg(listener);
    return listener;
  }
  // Registers an existing queue (again): it then receives each value once per
  // registration.
  void Reg(const Listener& listener) { reg_.Send(listener); }

  // Removes every registration of `listener`. Values that reach it before the
  // hub has accepted the removal are taken and dropped here, so the hub never
  // waits on a listener that is on its way out.
  void UnReg(const Listener& listener) {
    Listener queued = listener;
    for (;;) {
      std::optional<T> dropped;
      Selected s = Select({SendCase(unreg_, queued), RecvCase(*listener, dropped)});
      if (s.index == 0) return;
      if (!s.ok) {
        // The owner closed the listener; there is nothing left to drain.
        unreg_.Send(std::move(queued));
        return;
      }
    }
  }

  // The queue into which publishers put values.
  Chan<T>& In() { return in_; }
  // Blocks until the hub has taken v.
  void Publish(T v) { in_.Send(std::move(v)); }

 private:
  void run() {
    for (;;) {
      std::optional<int> quit;
      std::optional<Listener> gone;
      std::optional<Listener> added;
      std::optional<T> value;
      Selected s = Select({RecvCase(quit_, quit), RecvCase(unreg_, gone), RecvCase(reg_, added),
                           RecvCase(in_, value)});
      if (s.index == 0) break;
      if (s.index == 1) {
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), *gone),
                         listeners_.end());
      } else if (s.index == 2) {
        listeners_.push_back(std::move(*added));
      } else if (!deliver(*value)) {
        break;
      }
    }
  }

  // False when the hub is being stopped.
  bool deliver(const T& value) {
    for (const Listener& listener : listeners_) {
      T copy = value;
      std::optional<int> quit;
      if (Select({SendCase(*listener, copy), RecvCase(quit_, quit)}).index == 1) return false;
    }
    return true;
  }

  Chan<Listener> reg_;
  Chan<Listener> unreg_;
  Chan<T> in_;
  Chan<int> quit_;                   // closed by the destructor
  std::vector<Listener> listeners_;  // hub thread only
  std::thread hub_;                  // last: starts once everything above exists
};

template <class T>
std::unique_ptr<Broadcast<T>> NewBroadcast() {
  return std::make_unique<Broadcast<T>>();
}

}  // namespace quobel::util

#include "util/chan.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

namespace quobel::util::detail {

// The rendezvous point of one blocked Select call. A counterpart that finds one
// of its waiters claims the whole call under mu; `fired` makes sure only one
// case ever completes, whoever gets there first (a counterpart, Close, or the
// time-out). The claimer sets `done` only once it has let go of every channel,
// so the owner may destroy the channel of the completed case as soon as it
// returns. Lock order: channel locks first, then a SelectState's mu; nobody
// takes a channel lock while holding mu.
struct SelectState {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool done = false;
  int index = -1;
  bool ok = false;
};

namespace {

// Marks `w`'s call as completed with its case; false if it already was.
// `transfer` moves the value while the claim is held. Called with the channel
// lock held; the claimer calls finish() once it has released its channels.
template <class F>
bool claim(Waiter* w, bool ok, F&& transfer) {
  std::lock_guard<std::mutex> lk(w->sel->mu);
  if (w->sel->fired) return false;
  transfer();
  w->sel->fired = true;
  w->sel->index = w->index;
  w->sel->ok = ok;
  return true;
}

void finish(SelectState* sel) {
  std::lock_guard<std::mutex> lk(sel->mu);
  sel->done = true;
  // Notify under the lock: the owner may destroy the state as soon as it
  // can take the lock again.
  sel->cv.notify_one();
}

std::minstd_rand& rng() {
  thread_local std::minstd_rand gen(static_cast<std::minstd_rand::result_type>(
      std::random_device{}() ^ std::hash<std::thread::id>{}(std::this_thread::get_id())));
  return gen;
}

}  // namespace

void ChanBase::Close() {
  std::vector<SelectState*> claimed;
  {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return;
    closed = true;
    for (auto* q : {&recvq, &sendq}) {
      for (Waiter* w : *q) {
        if (claim(w, false, [] {})) claimed.push_back(w->sel);
      }
      q->clear();
    }
  }
  for (SelectState* sel : claimed) finish(sel);
}

bool ChanBase::Closed() {
  std::lock_guard<std::mutex> lk(mu);
  return closed;
}

Selected SelectImpl::Run(std::span<const SelectCase> cases,
                         const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  const int n = static_cast<int>(cases.size());

  // Lock every channel of the call at once, in address order, so that two
  // calls over the same channels never wait on each other's locks.
  std::vector<ChanBase*> chans;
  chans.reserve(cases.size());
  for (const SelectCase& c : cases) {
    if (c.ch_ != nullptr) chans.push_back(c.ch_);
  }
  std::sort(chans.begin(), chans.end(), std::less<ChanBase*>());
  chans.erase(std::unique(chans.begin(), chans.end()), chans.end());
  auto lockAll = [&] {
    for (ChanBase* ch : chans) ch->mu.lock();
  };
  auto unlockAll = [&] {
    for (auto it = chans.rbegin(); it != chans.rend(); ++it) (*it)->mu.unlock();
  };

  // Pass 1: complete a ready case, looking at the cases in random order.
  std::vector<int> order(cases.size());
  std::iota(order.begin(), order.end(), 0);
  if (n > 1) std::shuffle(order.begin(), order.end(), rng());

  lockAll();
  for (int i : order) {
    const SelectCase& c = cases[i];
    ChanBase* ch = c.ch_;
    if (ch == nullptr) continue;
    if (ch->closed) {
      unlockAll();
      return {i, false};
    }
    auto& peers = c.kind_ == SelectCase::Kind::Recv ? ch->sendq : ch->recvq;
    while (!peers.empty()) {
      Waiter* w = peers.front();
      // A peer whose call already completed elsewhere is dropped here.
      peers.pop_front();
      const bool taken = claim(w, true, [&] {
        if (c.kind_ == SelectCase::Kind::Recv) {
          c.transfer_(w->slot, c.slot_);
        } else {
          c.transfer_(c.slot_, w->slot);
        }
      });
      if (taken) {
        SelectState* peer = w->sel;
        unlockAll();
        finish(peer);
        return {i, true};
      }
    }
  }
  if (deadline && *deadline <= std::chrono::steady_clock::now()) {
    unlockAll();
    return {-1, false};
  }

  // Pass 2: park one waiter per case and let a counterpart, Close or the
  // time-out complete the call.
  SelectState sel;
  std::vector<Waiter> waiters(cases.size());
  for (int i = 0; i < n; ++i) {
    const SelectCase& c = cases[i];
    waiters[i] = Waiter{&sel, i, c.slot_};
    if (c.ch_ == nullptr) continue;
    (c.kind_ == SelectCase::Kind::Recv ? c.ch_->recvq : c.ch_->sendq).push_back(&waiters[i]);
  }
  unlockAll();

  {
    std::unique_lock<std::mutex> lk(sel.mu);
    if (deadline && !sel.cv.wait_until(lk, *deadline, [&] { return sel.fired; })) {
      // From now on no counterpart can claim the call.
      sel.fired = sel.done = true;
      sel.index = -1;
      sel.ok = false;
    }
    sel.cv.wait(lk, [&] { return sel.done; });
  }

  // Take back the waiters that nobody claimed. The completed case's waiter
  // was already taken out by its claimer, whose channel we leave alone.
  for (int i = 0; i < n; ++i) {
    ChanBase* ch = cases[i].ch_;
    if (ch == nullptr || i == sel.index) continue;
    std::lock_guard<std::mutex> lk(ch->mu);
    auto& q = cases[i].kind_ == SelectCase::Kind::Recv ? ch->recvq : ch->sendq;
    auto it = std::find(q.begin(), q.end(), &waiters[i]);
    if (it != q.end()) q.erase(it);
  }
  return {sel.index, sel.ok};
}

}  // namespace quobel::util::detail

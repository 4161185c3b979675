/*
 * Keeps each thread's callbacks in a heap-allocated list behind one process-wide fiber-local slot;
 * the first registration on a thread creates the list, and the slot's callback drains and frees
 * it.
 */
#include <windows.h>

#include <utility>
#include <vector>

#include "util/thread_exit.h"

namespace quobel::util {
namespace {

using Callbacks = std::vector<std::pair<void (*)(void*), void*>>;

// Windows calls a fiber-local slot's callback with the ending thread's value.
void WINAPI runCallbacks(void* value) {
  auto* callbacks = static_cast<Callbacks*>(value);
  if (callbacks == nullptr) return;
  while (!callbacks->empty()) {
    auto [fn, arg] = callbacks->back();
    callbacks->pop_back();
    fn(arg);
  }
  delete callbacks;
}

DWORD slot() {
  // A static local is initialised once, even when several threads register at the same time.
  static const DWORD s = ::FlsAlloc(runCallbacks);
  return s;
}

}  // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
  auto* callbacks = static_cast<Callbacks*>(::FlsGetValue(slot()));
  if (callbacks == nullptr) {
    callbacks = new Callbacks;
    ::FlsSetValue(slot(), callbacks);
  }
  callbacks->emplace_back(fn, arg);
}

}  // namespace quobel::util

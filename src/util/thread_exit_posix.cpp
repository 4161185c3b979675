/*
 * Holds each thread's callbacks in a thread-local list whose destructor drains it from the back.
 */
#include <utility>
#include <vector>

#include "util/thread_exit.h"

namespace quobel::util {
namespace {

struct ExitCallbacks {
  std::vector<std::pair<void (*)(void*), void*>> list;
  ~ExitCallbacks() {
    while (!list.empty()) {
      auto [fn, arg] = list.back();
      // Removed before the call, so the list never holds a started entry.
      list.pop_back();
      fn(arg);
    }
  }
};

}  // namespace

void AtThreadExit(void (*fn)(void*), void* arg) {
  thread_local ExitCallbacks callbacks;
  callbacks.list.emplace_back(fn, arg);
}

}  // namespace quobel::util

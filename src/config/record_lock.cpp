#include "config/record_lock.h"

namespace quobel::config {

std::mutex& RecordMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace quobel::config

/*
 * Copies the shared configuration record under one process-wide mutex, created on first use.
 */
#include "config/record_lock.h"

namespace quobel::config {

std::mutex& RecordMutex() {
  static std::mutex mu;
  return mu;
}

ClientConfig CopyConfig() {
  const auto record = GetConfig();
  std::lock_guard lk(RecordMutex());
  return *record;
}

}  // namespace quobel::config

#include "tunnel/read_buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "tunnel/conn.h"
#include "tunnel/conn_handler.h"
#include "tunnel/idle_memory.h"
#include "util/thread_exit.h"

namespace quobel::tunnel {

namespace {

// Held bytes from which a waiting loop keeps its receive buffer rather than
// move them to one of their size.
constexpr std::size_t kParkInPlace = 16 * 1024;

// Receive buffers (IoBufferSize, of which a read uses ReadBufferSize), kept by
// the thread that gave them back: a
// streaming connection takes and returns one around every wait, and the
// allocator would otherwise hand the pages back and fault them in again. Once
// the client is idle they are dropped (DropCachedReadBuffers): a cached
// buffer may hold pages that earlier work left resident.
class BufferCache {
 public:
  BufferCache() { Caches().Add(this); }
  ~BufferCache() { Caches().Remove(this); }
  BufferCache(const BufferCache&) = delete;
  BufferCache& operator=(const BufferCache&) = delete;

  std::unique_ptr<std::uint8_t[]> Take() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        auto b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[IoBufferSize]);
  }
  void Give(std::unique_ptr<std::uint8_t[]> b) {
    std::lock_guard lk(mu_);
    if (free_.size() < kKept) free_.push_back(std::move(b));
  }
  void Drop() {
    std::vector<std::unique_ptr<std::uint8_t[]>> dropped;
    std::lock_guard lk(mu_);
    dropped.swap(free_);
  }

  // Every thread's cache, for DropCachedReadBuffers.
  class Registry {
   public:
    void Add(BufferCache* c) {
      std::lock_guard lk(mu_);
      caches_.push_back(c);
    }
    void Remove(BufferCache* c) {
      std::lock_guard lk(mu_);
      caches_.erase(std::remove(caches_.begin(), caches_.end(), c), caches_.end());
    }
    void DropAll() {
      std::lock_guard lk(mu_);
      for (auto* c : caches_) c->Drop();
    }

   private:
    std::mutex mu_;
    std::vector<BufferCache*> caches_;  // guarded by mu_
  };
  static Registry& Caches() {
    // Never destroyed: threads may end after static destruction began.
    static Registry* const r = new Registry;
    return *r;
  }

 private:
  static constexpr std::size_t kKept = 2;
  // Taken by the owning thread, and by DropCachedReadBuffers from another.
  std::mutex mu_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;  // guarded by mu_
};

// A plain pointer per thread, freed through AtThreadExit: mingw-w64 corrupts
// the heap when a thread_local object with a destructor is destroyed.
BufferCache& threadBufferCache() {
  thread_local BufferCache* cache = nullptr;
  if (cache == nullptr) {
    cache = new BufferCache;
    util::AtThreadExit([](void* c) { delete static_cast<BufferCache*>(c); }, cache);
  }
  return *cache;
}

}  // namespace

asio::mutable_buffer ReadBuffer::Prepare(std::size_t least, std::size_t most) {
  const std::size_t held = Held();
  if (!buf_ || cap_ - end_ < least) {
    if (buf_ && cap_ - held >= least) {
      std::memmove(buf_.get(), buf_.get() + begin_, held);
    } else {
      std::unique_ptr<std::uint8_t[]> fresh;
      std::size_t cap = ReadBufferSize;
      if (held + least <= ReadBufferSize) {
        fresh = threadBufferCache().Take();
      } else {
        // A message larger than the buffer grows it by doubling.
        cap = std::max(held + most, 2 * cap_);
        fresh.reset(new std::uint8_t[cap]);
      }
      if (held > 0) std::memcpy(fresh.get(), buf_.get() + begin_, held);
      Release();
      buf_ = std::move(fresh);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = held;
  }
  return asio::buffer(buf_.get() + end_, std::min(cap_ - end_, most));
}

void ReadBuffer::Park() {
  const std::size_t held = Held();
  if (held == 0) {
    Release();
    return;
  }
  if (held >= kParkInPlace || held * 2 >= cap_) return;
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[held]);
  std::memcpy(exact.get(), buf_.get() + begin_, held);
  Release();
  buf_ = std::move(exact);
  cap_ = end_ = held;
}

void ReadBuffer::Release() {
  if (buf_ && cap_ == ReadBufferSize) threadBufferCache().Give(std::move(buf_));
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

void DropCachedReadBuffers() { BufferCache::Caches().DropAll(); }

std::unique_ptr<std::uint8_t[]> TakeIoBuffer() { return threadBufferCache().Take(); }

void GiveIoBuffer(std::unique_ptr<std::uint8_t[]> buf) {
  if (buf) threadBufferCache().Give(std::move(buf));
}

}  // namespace quobel::tunnel

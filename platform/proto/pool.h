#pragma once

// Small blocks for the containers of messages: heap text, boxed records and sequence blocks.
// A cached object is made of a few hundred such blocks of 9 to 256 bytes, and glibc adds an
// 8-byte header and rounds to 16 with a 32-byte minimum, a third again on top of the object.
// Here a block of up to 256 bytes comes from a class of 8-byte steps and has no header: the
// caller gives the size back when freeing, as every container knows it.
//
// Each thread keeps up to two chains of free blocks per class: the one it takes from and frees
// to, and one full one. When both are full, the full one goes whole to a list shared by all
// threads, and a thread with neither takes a whole chain from there: the blocks of a shared
// list are cold, so neither side walks a chain. All of a thread's blocks go to the shared
// lists when it ends. Freed blocks are kept for reuse, not returned to the system (glibc keeps
// its small chunks too); the memory comes from mappings of its own, so BytesInUse, not the
// allocator's statistics, tells what the containers hold. Larger blocks, and every block under
// AddressSanitizer (which then also checks each size given back), go to operator new.

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace trelvix::proto::pool {

inline constexpr std::size_t kGrain = 8;
inline constexpr std::size_t kMaxSmall = 256;
inline constexpr std::size_t kClasses = kMaxSmall / kGrain;

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kEnabled = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kEnabled = false;
#else
inline constexpr bool kEnabled = true;
#endif
#else
inline constexpr bool kEnabled = true;
#endif

namespace detail {

// Sized where the compiler offers it (ASan then checks the size against the allocation).
inline void DeleteSized(void* p, [[maybe_unused]] std::size_t n) noexcept {
#if defined(__cpp_sized_deallocation)
  ::operator delete(p, n);
#else
  ::operator delete(p);
#endif
}

struct FreeBlock {
  FreeBlock* next;
};

// A chain of a shared list and its length, given and taken whole.
struct Batch {
  Batch* next;
  FreeBlock* head;
  std::uint32_t count;
};
// Records are carved from the blocks' regions, which stay aligned to the grain.
static_assert(sizeof(Batch) % kGrain == 0 && alignof(Batch) <= kGrain);

struct ThreadCache {
  FreeBlock* head[kClasses];  // allocations take from here, frees go here
  FreeBlock* full[kClasses];  // null, or a chain of exactly BatchSize(c) blocks
  std::uint32_t count[kClasses];  // of head
  // Bytes of the blocks this thread took less those it freed (either may be the larger).
  // Written by its thread only; atomic so that BytesInUse may read it.
  std::atomic<std::int64_t> in_use;
  ThreadCache* next_registered;
  bool registered;  // ThreadEnd will run for this thread
  bool closed;      // the thread is ending: blocks go straight to the shared lists
};

inline void Count(std::atomic<std::int64_t>& c, std::int64_t n) {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// Constant-initialised and trivially destructible, so the fast path reads it directly.
inline thread_local constinit ThreadCache tls_cache{};

struct SharedClass {
  std::mutex mu;
  Batch* batches = nullptr;
  FreeBlock* records = nullptr;  // unused Batch records, kept for the next chains
};

struct Shared {
  SharedClass cls[kClasses];
  std::mutex carve_mu;  // guards cur and end
  char* cur = nullptr;
  char* end = nullptr;
  std::mutex threads_mu;  // guards threads and ended
  ThreadCache* threads = nullptr;
  std::int64_t ended = 0;  // the in_use of ended threads and of closed ones since
};

// Constant-initialised: usable from any static constructor or destructor.
inline constinit Shared shared{};

inline constexpr std::size_t kRegion = std::size_t{1} << 20;

constexpr std::size_t ClassOf(std::size_t n) { return n == 0 ? 0 : (n - 1) / kGrain; }
constexpr std::size_t ClassSize(std::size_t c) { return (c + 1) * kGrain; }
// Blocks of a full chain: a thread keeps at most two of them per class (about 16 KiB).
struct BatchSizes {
  std::uint32_t n[kClasses];
};
constexpr BatchSizes MakeBatchSizes() {
  BatchSizes b{};
  for (std::size_t c = 0; c < kClasses; ++c) {
    b.n[c] = static_cast<std::uint32_t>(8192 / ClassSize(c));
  }
  return b;
}
// A table, as the class is often known only at run time and this is on every free.
inline constexpr BatchSizes kBatchSizes = MakeBatchSizes();
constexpr std::uint32_t BatchSize(std::size_t c) { return kBatchSizes.n[c]; }

// Up to n fresh blocks of `size` bytes, linked; n becomes the number given.
[[gnu::noinline]] inline FreeBlock* Carve(std::size_t size, std::uint32_t& n) {
  std::lock_guard lock(shared.carve_mu);
  std::size_t room = static_cast<std::size_t>(shared.end - shared.cur);
  if (room < size) {
    // The tail of the old region (less than one block) is left unused.
    void* m = ::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    shared.cur = static_cast<char*>(m);
    shared.end = shared.cur + kRegion;
    room = kRegion;
  }
  if (room / size < n) n = static_cast<std::uint32_t>(room / size);
  FreeBlock* first = nullptr;
  for (std::uint32_t i = 0; i < n; ++i) {
    first = ::new (shared.cur + (n - 1 - i) * size) FreeBlock{first};
  }
  shared.cur += n * size;
  return first;
}

// Puts a chain of n blocks on the shared list of class c. A short one joins the chain on top
// when both fit in one full chain (last is then needed), so that the records stay fewer than
// two per full chain's worth of blocks, whatever the mix.
[[gnu::noinline]] inline void GiveBack(std::size_t c, FreeBlock* first, FreeBlock* last,
                                       std::uint32_t n) {
  SharedClass& sc = shared.cls[c];
  std::lock_guard lock(sc.mu);
  Batch* top = sc.batches;
  if (top != nullptr && top->count + n <= BatchSize(c)) {
    last->next = top->head;
    top->head = first;
    top->count += n;
    return;
  }
  if (sc.records == nullptr) {
    std::uint32_t k = 64;
    try {
      sc.records = Carve(sizeof(Batch), k);
    } catch (const std::bad_alloc&) {
      return;  // out of memory: the chain is not used again, rather than a free ending the process
    }
  }
  FreeBlock* r = sc.records;
  sc.records = r->next;
  sc.batches = ::new (r) Batch{sc.batches, first, n};
}

// Takes the chain on top of the shared list of class c; null when there is none. With `one`,
// only its first block (n is then 1).
inline FreeBlock* TakeShared(std::size_t c, std::uint32_t& n, bool one) {
  SharedClass& sc = shared.cls[c];
  std::lock_guard lock(sc.mu);
  Batch* top = sc.batches;
  if (top == nullptr) return nullptr;
  FreeBlock* first = top->head;
  if (one && top->count > 1) {
    top->head = first->next;
    --top->count;
    n = 1;
    return first;
  }
  n = top->count;
  sc.batches = top->next;
  sc.records = ::new (top) FreeBlock{sc.records};
  return first;
}

// The last block of a chain.
inline FreeBlock* Last(FreeBlock* b) {
  while (b->next != nullptr) b = b->next;
  return b;
}

// Returns every block the thread holds when it ends.
struct ThreadEnd {
  ThreadEnd() = default;
  ThreadEnd(const ThreadEnd&) = delete;
  ThreadEnd& operator=(const ThreadEnd&) = delete;
  ~ThreadEnd() {
    ThreadCache& tc = tls_cache;
    tc.closed = true;
    {
      std::lock_guard lock(shared.threads_mu);
      shared.ended += tc.in_use.load(std::memory_order_relaxed);
      tc.in_use.store(0, std::memory_order_relaxed);
      for (ThreadCache** p = &shared.threads; *p != nullptr; p = &(*p)->next_registered) {
        if (*p == &tc) {
          *p = tc.next_registered;
          break;
        }
      }
    }
    for (std::size_t c = 0; c < kClasses; ++c) {
      if (FreeBlock* first = tc.full[c]) GiveBack(c, first, nullptr, BatchSize(c));
      if (FreeBlock* first = tc.head[c]) GiveBack(c, first, Last(first), tc.count[c]);
      tc.full[c] = nullptr;
      tc.head[c] = nullptr;
      tc.count[c] = 0;
    }
  }
};

// Arranges for the thread's blocks to be given back when it ends.
[[gnu::noinline]] inline void Register() {
  static thread_local ThreadEnd thread_end;
  (void)thread_end;
  ThreadCache& tc = tls_cache;
  tc.registered = true;
  std::lock_guard lock(shared.threads_mu);
  tc.next_registered = shared.threads;
  shared.threads = &tc;
}

inline void CountClosed(std::int64_t n) {
  std::lock_guard lock(shared.threads_mu);
  shared.ended += n;
}

[[gnu::noinline]] inline void* Refill(std::size_t c) {
  ThreadCache& tc = tls_cache;
  std::uint32_t got = 1;
  if (tc.closed) {
    FreeBlock* b = TakeShared(c, got, true);
    if (b == nullptr) b = Carve(ClassSize(c), got);
    CountClosed(static_cast<std::int64_t>(ClassSize(c)));
    return b;
  }
  if (!tc.registered) Register();
  FreeBlock* first = tc.full[c];
  if (first != nullptr) {
    tc.full[c] = nullptr;
    got = BatchSize(c);
  } else if ((first = TakeShared(c, got, false)) == nullptr) {
    got = BatchSize(c);
    first = Carve(ClassSize(c), got);
  }
  tc.head[c] = first->next;
  tc.count[c] = got - 1;
  Count(tc.in_use, static_cast<std::int64_t>(ClassSize(c)));
  return first;
}

// The thread's chain of class c is full: it becomes the full one, and a full one before it
// goes to the shared list. The chain in use is then empty.
[[gnu::noinline]] inline void Drain(std::size_t c) {
  ThreadCache& tc = tls_cache;
  FreeBlock* old = tc.full[c];
  tc.full[c] = tc.head[c];
  tc.head[c] = nullptr;
  tc.count[c] = 0;
  // A full chain never joins another, so its last block is not needed.
  if (old != nullptr) GiveBack(c, old, nullptr, BatchSize(c));
}

[[gnu::noinline]] inline void FreeClosed(std::size_t c, FreeBlock* b) {
  CountClosed(-static_cast<std::int64_t>(ClassSize(c)));
  GiveBack(c, b, b, 1);
}

}  // namespace detail

// A block of at least n bytes, aligned to 8 (16 for a block from operator new).
inline void* Allocate(std::size_t n) {
  if constexpr (!kEnabled) {
    return ::operator new(n);
  } else {
    if (n > kMaxSmall) return ::operator new(n);
    const std::size_t c = detail::ClassOf(n);
    detail::ThreadCache& tc = detail::tls_cache;
    if (detail::FreeBlock* b = tc.head[c]) {
      tc.head[c] = b->next;
      // A chain from the shared list is cold: the next block's link is fetched while this
      // one is filled, not when it is asked for.
      __builtin_prefetch(b->next, 1);
      --tc.count[c];
      detail::Count(tc.in_use, static_cast<std::int64_t>(detail::ClassSize(c)));
      return b;
    }
    return detail::Refill(c);
  }
}

// Frees a block from Allocate(n); n must be the size asked for.
inline void Deallocate(void* p, std::size_t n) noexcept {
  if constexpr (!kEnabled) {
    detail::DeleteSized(p, n);
  } else {
    if (n > kMaxSmall) {
      detail::DeleteSized(p, n);
      return;
    }
    const std::size_t c = detail::ClassOf(n);
    detail::ThreadCache& tc = detail::tls_cache;
    if (tc.closed) {
      detail::FreeClosed(c, ::new (p) detail::FreeBlock{nullptr});
      return;
    }
    if (tc.count[c] == detail::BatchSize(c)) detail::Drain(c);
    tc.head[c] = ::new (p) detail::FreeBlock{tc.head[c]};
    ++tc.count[c];
    detail::Count(tc.in_use, -static_cast<std::int64_t>(detail::ClassSize(c)));
    // A thread that only frees still gives its blocks back when it ends.
    if (!tc.registered) detail::Register();
  }
}

// Bytes of the small blocks held now, by all threads; zero when they come from operator new.
inline std::int64_t BytesInUse() {
  std::lock_guard lock(detail::shared.threads_mu);
  std::int64_t n = detail::shared.ended;
  for (auto* t = detail::shared.threads; t != nullptr; t = t->next_registered)
    n += t->in_use.load(std::memory_order_relaxed);
  return n;
}

// A T built in a block of its own size; types aligned past the grain use operator new.
template <class T, class... A>
T* New(A&&... a) {
  if constexpr (alignof(T) > kGrain) {
    return new T(std::forward<A>(a)...);
  } else {
    void* p = Allocate(sizeof(T));
    try {
      return ::new (p) T(std::forward<A>(a)...);
    } catch (...) {
      Deallocate(p, sizeof(T));
      throw;
    }
  }
}

template <class T>
void Delete(T* p) noexcept {
  if constexpr (alignof(T) > kGrain) {
    delete p;
  } else {
    p->~T();
    Deallocate(p, sizeof(T));
  }
}

}  // namespace trelvix::proto::pool

#include "platform/proto/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <barrier>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/proto/box.h"
#include "platform/proto/list.h"
#include "platform/proto/map.h"
#include "platform/proto/text_value.h"

namespace trelvix::proto {
namespace {

struct Block {
  unsigned char* p;
  std::size_t n;
  unsigned char fill;
};

void Fill(const Block& b) { std::memset(b.p, b.fill, b.n); }
bool Intact(const Block& b) {
  for (std::size_t i = 0; i < b.n; ++i)
    if (b.p[i] != b.fill) return false;
  return true;
}

// Enough blocks of each size to pass a thread's limit several times: refills from fresh
// memory, drains to the shared list and refills from it all happen.
TEST(Pool, BlocksOfEverySizeHoldTheirBytesApart) {
  for (std::size_t n : {1, 7, 8, 9, 15, 16, 17, 24, 40, 100, 255, 256, 257, 4096}) {
    SCOPED_TRACE(n);
    std::vector<Block> blocks;
    for (int i = 0; i < 3000; ++i) {
      Block b{static_cast<unsigned char*>(pool::Allocate(n)), n,
              static_cast<unsigned char>(i % 251 + 1)};
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(b.p) % 8, 0u);
      Fill(b);
      blocks.push_back(b);
    }
    // Free every other block and take as many again: the reused ones must not overlap
    // the ones still held.
    for (std::size_t i = 0; i < blocks.size(); i += 2) pool::Deallocate(blocks[i].p, n);
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
      blocks[i].p = static_cast<unsigned char*>(pool::Allocate(n));
      blocks[i].fill = static_cast<unsigned char>(255 - i % 200);
      Fill(blocks[i]);
    }
    for (const auto& b : blocks) ASSERT_TRUE(Intact(b));
    for (const auto& b : blocks) pool::Deallocate(b.p, n);
  }
}

std::string Long(int i) { return "a text long enough for a block of its own, #" + std::to_string(i); }

struct Record {
  Text name;
  List<Text> items;
};

// Objects made on one thread and destroyed on another, both ways at once, as a cache and a
// worker pass them: a race on the shared lists or a block given to two owners shows as a
// changed text.
TEST(Pool, ObjectsCrossThreadsIntact) {
  constexpr int kObjects = 2000;
  auto make = [](int base) {
    std::vector<Box<Record>> out;
    for (int i = 0; i < kObjects; ++i) {
      Record r{Long(base + i), {}};
      for (int k = 0; k < i % 5; ++k) r.items.push_back(Long(base + i * 10 + k));
      out.emplace_back(std::move(r));
    }
    return out;
  };
  auto check_and_drop = [](std::vector<Box<Record>>& objects, int base) {
    for (int i = 0; i < kObjects; ++i) {
      const Record& r = *objects[i];
      if (r.name != Long(base + i) || r.items.size() != static_cast<std::size_t>(i % 5)) return false;
      for (int k = 0; k < i % 5; ++k)
        if (r.items[k] != Long(base + i * 10 + k)) return false;
    }
    objects.clear();
    return true;
  };
  for (int round = 0; round < 5; ++round) {
    auto from_main = make(0);
    std::vector<Box<Record>> from_thread;
    bool thread_ok = false;
    std::thread t([&] {
      from_thread = make(1000000);
      thread_ok = check_and_drop(from_main, 0);
    });
    auto mine = make(2000000);
    ASSERT_TRUE(check_and_drop(mine, 2000000));
    t.join();
    ASSERT_TRUE(thread_ok);
    ASSERT_TRUE(check_and_drop(from_thread, 1000000));
  }
}

// What an ended thread held is used again, not lost with it.
TEST(Pool, BlocksOfAnEndedThreadAreReused) {
  if (!pool::kEnabled) GTEST_SKIP() << "blocks come from operator new in this build";
  constexpr std::size_t kSize = 200;
  std::set<void*> held;
  std::thread([&] {
    std::vector<void*> blocks;
    for (int i = 0; i < 10; ++i) blocks.push_back(pool::Allocate(kSize));
    for (void* b : blocks) {
      held.insert(b);
      pool::Deallocate(b, kSize);
    }
  }).join();
  void* next = nullptr;
  std::thread([&] { next = pool::Allocate(kSize); }).join();
  EXPECT_TRUE(held.contains(next));
  pool::Deallocate(next, kSize);
}

// The count the decoded-size figures rest on: blocks taken on one thread and freed on
// another, or freed after their thread ended, are counted once.
TEST(Pool, BytesInUseFollowsBlocksAcrossThreads) {
  if (!pool::kEnabled) GTEST_SKIP() << "blocks come from operator new in this build";
  const std::int64_t start = pool::BytesInUse();
  std::vector<void*> a, b;
  for (int i = 0; i < 100; ++i) a.push_back(pool::Allocate(13));  // 16-byte class
  std::thread([&] {
    for (int i = 0; i < 100; ++i) b.push_back(pool::Allocate(200));
  }).join();
  EXPECT_EQ(pool::BytesInUse() - start, 100 * 16 + 100 * 200);
  std::thread([&] {
    for (void* p : a) pool::Deallocate(p, 13);
  }).join();
  EXPECT_EQ(pool::BytesInUse() - start, 100 * 200);
  for (void* p : b) pool::Deallocate(p, 200);
  EXPECT_EQ(pool::BytesInUse(), start);
  // Larger blocks are the allocator's own, not counted here.
  void* big = pool::Allocate(4096);
  EXPECT_EQ(pool::BytesInUse(), start);
  pool::Deallocate(big, 4096);
}

// Each block carries who took it and when, in all its bytes; a block handed to two owners
// at once shows as the other owner's mark.
std::uint64_t Mark(int side, int round, std::size_t i) {
  return (std::uint64_t{1} << 63) | (std::uint64_t(side) << 56) | (std::uint64_t(round) << 32) | i;
}
void Stamp(void* p, std::size_t n, std::uint64_t m) {
  auto* b = static_cast<unsigned char*>(p);
  for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<unsigned char>(m >> (8 * (k % 8)));
}
bool Stamped(const void* p, std::size_t n, std::uint64_t m) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (std::size_t k = 0; k < n; ++k)
    if (b[k] != static_cast<unsigned char>(m >> (8 * (k % 8)))) return false;
  return true;
}

// Two threads take turns: while one takes blocks, the other frees what the first took the
// round before, so full chains go to the shared list on one thread while the other takes
// chains from it, both ways. Every block must come back intact and counted, and the blocks
// must be used again rather than new ones carved: a chain lost between the lists shows as
// memory that grows with the rounds.
TEST(Pool, ChainsMovedBetweenThreadsStayWholeAndAreReused) {
  if (!pool::kEnabled) GTEST_SKIP() << "blocks come from operator new in this build";
  struct Case {
    std::size_t size;
    bool bounded;  // no other test uses the class, so every address seen is this test's
  };
  for (const Case& k : {Case{8, false}, Case{104, false}, Case{232, true}}) {
    SCOPED_TRACE(k.size);
    constexpr int kRounds = 40;
    constexpr std::size_t kN = 3000;
    const std::int64_t start = pool::BytesInUse();
    std::vector<void*> taken[2][2];  // [side][round % 2]
    std::set<void*> seen[2];
    bool ok[2] = {true, true};
    std::barrier sync(2);
    auto side = [&](int me) {
      const int other = 1 - me;
      for (int r = 0; r < kRounds; ++r) {
        for (int phase = 0; phase < 2; ++phase) {
          if (phase == me) {
            auto& mine = taken[me][r % 2];
            for (std::size_t i = 0; i < kN; ++i) {
              mine.push_back(pool::Allocate(k.size));
              Stamp(mine.back(), k.size, Mark(me, r, i));
              seen[me].insert(mine.back());
            }
          } else if (r > 0) {
            // The other side's blocks of the round before, taken while it was our turn to
            // take ours.
            auto& theirs = taken[other][(r - 1) % 2];
            for (std::size_t i = 0; i < theirs.size(); ++i) {
              if (!Stamped(theirs[i], k.size, Mark(other, r - 1, i))) ok[me] = false;
              pool::Deallocate(theirs[i], k.size);
            }
            theirs.clear();
          }
          sync.arrive_and_wait();
        }
      }
    };
    std::thread a(side, 0), b(side, 1);
    a.join();
    b.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
    const std::size_t held = taken[0][(kRounds - 1) % 2].size() + taken[1][(kRounds - 1) % 2].size();
    EXPECT_EQ(pool::BytesInUse() - start,
              static_cast<std::int64_t>(held * pool::detail::ClassSize(pool::detail::ClassOf(k.size))));
    for (int s = 0; s < 2; ++s) {
      for (std::size_t i = 0; i < taken[s][(kRounds - 1) % 2].size(); ++i)
        EXPECT_TRUE(Stamped(taken[s][(kRounds - 1) % 2][i], k.size, Mark(s, kRounds - 1, i)));
      for (void* p : taken[s][(kRounds - 1) % 2]) pool::Deallocate(p, k.size);
    }
    EXPECT_EQ(pool::BytesInUse(), start);
    if (k.bounded) {
      // At most three rounds' blocks are held at once; each thread keeps two chains, and a
      // thread carves one chain only when its own and the shared list are empty.
      std::set<void*> all(seen[0]);
      all.insert(seen[1].begin(), seen[1].end());
      const std::size_t chain = pool::detail::BatchSize(pool::detail::ClassOf(k.size));
      EXPECT_LE(all.size(), 3 * kN + 4 * chain);
    }
  }
}

// Blocks freed and taken by a thread's last destructors, after its lists went back, go one
// by one to and from the shared lists; they must still be counted and kept apart.
TEST(Pool, BlocksAfterTheThreadsListsWentBack) {
  constexpr std::size_t kSize = 72;
  constexpr std::size_t kN = 2500;
  const std::int64_t start = pool::BytesInUse();
  struct Late {
    std::vector<void*> held;
    bool* ok;
    std::set<void*>* given;
    ~Late() {
      // Destroyed after the pool's own end of thread, as it was made before the thread's
      // first block.
      std::vector<void*> more;
      for (std::size_t i = 0; i < kN; ++i) {
        more.push_back(pool::Allocate(kSize));
        Stamp(more.back(), kSize, Mark(1, 0, i));
      }
      for (std::size_t i = 0; i < held.size(); ++i) {
        if (!Stamped(held[i], kSize, Mark(0, 0, i))) *ok = false;
        given->insert(held[i]);
        pool::Deallocate(held[i], kSize);
      }
      for (std::size_t i = 0; i < more.size(); ++i) {
        if (!Stamped(more[i], kSize, Mark(1, 0, i))) *ok = false;
        given->insert(more[i]);
        pool::Deallocate(more[i], kSize);
      }
    }
  };
  bool ok = true;
  std::set<void*> given;  // every block the thread freed
  std::thread([&] {
    static thread_local Late late;
    late.ok = &ok;
    late.given = &given;
    for (std::size_t i = 0; i < kN; ++i) {
      late.held.push_back(pool::Allocate(kSize));
      Stamp(late.held.back(), kSize, Mark(0, 0, i));
    }
  }).join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(pool::BytesInUse(), start);
  // What they gave back is whole and used again: another thread taking as many gets them,
  // but for what the thread's lists held at its end.
  std::vector<void*> again;
  std::size_t reused = 0;
  for (std::size_t i = 0; i < 2 * kN; ++i) {
    again.push_back(pool::Allocate(kSize));
    Stamp(again.back(), kSize, Mark(2, 0, i));
    reused += given.contains(again.back());
  }
  if (pool::kEnabled) {
    EXPECT_GE(reused, 2 * kN - 2 * pool::detail::BatchSize(pool::detail::ClassOf(kSize)));
  }
  for (std::size_t i = 0; i < again.size(); ++i) {
    ASSERT_TRUE(Stamped(again[i], kSize, Mark(2, 0, i)));
    pool::Deallocate(again[i], kSize);
  }
  EXPECT_EQ(pool::BytesInUse(), start);
}

struct alignas(32) Wide {
  double v[4] = {};
  friend bool operator==(const Wide&, const Wide&) = default;
};

TEST(Pool, BoxOfAnOverAlignedRecordKeepsItsAlignment) {
  Box<Wide> a(Wide{{1, 2, 3, 4}});
  Box<Wide> b = a;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.get()) % 32, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.get()) % 32, 0u);
  EXPECT_TRUE(a == b);
  EXPECT_NE(a.get(), b.get());
}

}  // namespace
}  // namespace trelvix::proto

#include "platform/proto/pool.h"

#include <gtest/gtest.h>

#include <cstdint>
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

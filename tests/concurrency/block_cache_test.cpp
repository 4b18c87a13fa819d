#include "threadmanager/concurrency/internal/block_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "support/heap_meter.h"
#include "support/sanitizers.h"

// This executable counts the heap (support/heap_meter.h) with the caches at work, and nothing
// in it runs the pool: the only threads that move blocks are the tests' own, so the count is
// exact between their steps.
namespace {

using Concurrency::internal::allocateBlock;
using Concurrency::internal::freeBlock;
using Concurrency::internal::kBlockHeaderBytes;
using Concurrency::internal::kFreeBytesPerThread;
using Concurrency::internal::kLargestCachedBlock;
using Concurrency::internal::kParkedFreeBytes;
using Concurrency::internal::returnFreedBlocks;
using Concurrency::internal::trimFreeBlocks;
using Concurrency::testing::kHeapIsMetered;
using Concurrency::testing::Live;
using Concurrency::testing::liveHeap;

// Built with AddressSanitizer, the layer keeps no block in a cache (block_cache.h).
constexpr bool kBlocksAreCached = !sanitizers::kAddress;

// A block filled with its own number, so that two blocks handed out at once that overlap, or
// a block written after it was freed, show up as a wrong byte.
struct Filled {
  unsigned char* memory;
  std::size_t size;
  unsigned char mark;
};

Filled fill(std::size_t size, std::size_t index) {
  auto* memory = static_cast<unsigned char*>(allocateBlock(size));
  const auto mark = static_cast<unsigned char>(index * 7 + 1);
  std::memset(memory, mark, size);
  return {memory, size, mark};
}

[[nodiscard]] bool intact(const Filled& block) {
  for (std::size_t i = 0; i < block.size; ++i) {
    if (block.memory[i] != block.mark) return false;
  }
  return true;
}

void freeOnAnotherThread(std::vector<Filled>& blocks) {
  std::thread([&blocks] {
    for (const Filled& block : blocks) freeBlock(block.memory, block.size);
  }).join();
  blocks.clear();
}

class BlockSizes : public testing::TestWithParam<std::size_t> {};

// Rounds of blocks of one size, each round freed half on this thread and half on another, so
// that the next round reuses blocks that came back both ways.
TEST_P(BlockSizes, BlocksAreAlignedAndDisjointWhicheverThreadFreedThem) {
  constexpr std::size_t kBlocks = 300;
  const std::size_t size = GetParam();
  for (int round = 0; round < 3; ++round) {
    std::vector<Filled> blocks;
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(fill(size, i));
    std::vector<Filled> elsewhere;
    for (std::size_t i = 0; i < kBlocks; ++i) {
      const Filled& block = blocks[i];
      ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block.memory) % alignof(std::max_align_t), 0u);
      ASSERT_TRUE(intact(block)) << "block " << i << " of round " << round;
      if (i % 2 == 0) {
        freeBlock(block.memory, block.size);
      } else {
        elsewhere.push_back(block);
      }
    }
    freeOnAnotherThread(elsewhere);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, BlockSizes,
                         testing::Values(1, 16, 17, 120, kLargestCachedBlock,
                                         kLargestCachedBlock + 1, 4096),
                         [](const testing::TestParamInfo<std::size_t>& param) {
                           return std::to_string(param.param) + "Bytes";
                         });

// One thread allocates while four free what it handed them, all at once, round after round:
// the owner takes back returned blocks while others are still returning theirs.
TEST(BlockCache, BlocksFreedByManyThreadsAtOnceComeBackIntact) {
  constexpr int kFreers = 4;
  constexpr int kRounds = 50;
  constexpr std::size_t kPerFreer = 200;
  struct Handoff {
    std::vector<Filled> blocks;
    std::atomic<int> round{0};  // the round whose blocks are in `blocks`
    std::atomic<int> done{0};   // the last round this freer has freed
  };
  std::vector<Handoff> handoffs(kFreers);
  std::atomic<int> damaged{0};
  std::vector<std::thread> freers;
  for (Handoff& handoff : handoffs) {
    freers.emplace_back([&handoff, &damaged] {
      for (int round = 1; round <= kRounds; ++round) {
        handoff.round.wait(round - 1, std::memory_order_acquire);
        for (const Filled& block : handoff.blocks) {
          if (!intact(block)) damaged.fetch_add(1, std::memory_order_relaxed);
          freeBlock(block.memory, block.size);
        }
        handoff.done.store(round, std::memory_order_release);
        handoff.done.notify_one();
      }
    });
  }
  for (int round = 1; round <= kRounds; ++round) {
    for (Handoff& handoff : handoffs) {
      for (int seen = handoff.done.load(std::memory_order_acquire); seen != round - 1;
           seen = handoff.done.load(std::memory_order_acquire)) {
        handoff.done.wait(seen, std::memory_order_acquire);
      }
      handoff.blocks.clear();
      for (std::size_t i = 0; i < kPerFreer; ++i) {
        handoff.blocks.push_back(fill(24 + 40 * (i % 3), i));
      }
      handoff.round.store(round, std::memory_order_release);
      handoff.round.notify_one();
    }
  }
  for (std::thread& freer : freers) freer.join();
  EXPECT_EQ(damaged.load(), 0);
}

// Blocks freed on their owner's thread and blocks freed on another come back to the owner's
// cache, and its next blocks are those: the second round takes nothing from the heap.
TEST(BlockCache, AThreadReusesTheBlocksFreedOnAnyThread) {
  if (!kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  if (!kBlocksAreCached) GTEST_SKIP() << "blocks are not cached here";
  constexpr std::size_t kBlocks = 200;
  std::vector<Filled> blocks;
  blocks.reserve(kBlocks);
  std::vector<Filled> elsewhere;
  elsewhere.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(fill(100, i));
  for (std::size_t i = 0; i < kBlocks; ++i) {
    if (i % 2 == 0) {
      freeBlock(blocks[i].memory, blocks[i].size);
    } else {
      elsewhere.push_back(blocks[i]);
    }
  }
  blocks.clear();
  // The other thread hands its chains back when it ends, at the latest.
  freeOnAnotherThread(elsewhere);
  const Live before = liveHeap();
  for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(fill(100, i));
  EXPECT_EQ(liveHeap() - before, (Live{0, 0}));
  for (const Filled& block : blocks) freeBlock(block.memory, block.size);
}

// A thread about to sleep lets go of its free blocks beyond kParkedFreeBytes, those that other
// threads gave back included, so that what ended work freed is not kept by idle threads.
TEST(BlockCache, AThreadThatTrimsKeepsNoMoreThanItsParkedBound) {
  if (!kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  if (!kBlocksAreCached) GTEST_SKIP() << "blocks are not cached here";
  constexpr std::size_t kBlocks = 6'000;
  std::vector<Filled> blocks;
  blocks.reserve(kBlocks);
  freeBlock(allocateBlock(64), 64);  // makes this thread's cache before the count
  const Live before = liveHeap();
  for (const bool here : {true, false}) {
    SCOPED_TRACE(here ? "freed by this thread" : "freed by another thread");
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(fill(24 + i % 3 * 40, i));
    if (here) {
      for (const Filled& block : blocks) freeBlock(block.memory, block.size);
      blocks.clear();
    } else {
      freeOnAnotherThread(blocks);
    }
    EXPECT_GT((liveHeap() - before).bytes, static_cast<std::int64_t>(kParkedFreeBytes));
    trimFreeBlocks();
    // With room for the trace's own message, which is alive here.
    EXPECT_LE((liveHeap() - before).bytes, static_cast<std::int64_t>(kParkedFreeBytes) + 1024);
  }
}

// However many blocks a thread allocated, of whatever sizes, and whichever thread freed them,
// once they are all freed its cache holds no more than its bound (block_cache.h): its free
// lists, and the blocks that other threads gave back while it allocated nothing.
TEST(BlockCache, AThreadHoldsNoMoreThanItsBoundOnceItsBlocksAreFreed) {
  if (!kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr std::size_t kBlocks = 60'000;
  constexpr std::size_t kSizes[] = {24, 100, 200};
  constexpr auto kBound = static_cast<std::int64_t>(2 * kFreeBytesPerThread);
  // Each size alone is more than the bound.
  static_assert(kBlocks / 3 * (kSizes[0] + kBlockHeaderBytes) > 2 * kFreeBytesPerThread);
  // What the blocks themselves take; a cached block has its header as well.
  constexpr std::size_t allocated = kBlocks / 3 * (kSizes[0] + kSizes[1] + kSizes[2]);
  std::vector<Filled> blocks;
  blocks.reserve(kBlocks);
  freeBlock(allocateBlock(64), 64);  // makes this thread's cache before the count
  const Live before = liveHeap();
  struct Case {
    const char* freedBy;
    bool here;
  };
  for (const Case& freed : {Case{"this thread", true}, Case{"another thread", false}}) {
    SCOPED_TRACE(freed.freedBy);
    for (std::size_t i = 0; i < kBlocks; ++i) blocks.push_back(fill(kSizes[i % 3], i));
    ASSERT_GE((liveHeap() - before).bytes, static_cast<std::int64_t>(allocated));
    if (freed.here) {
      for (const Filled& block : blocks) freeBlock(block.memory, block.size);
      blocks.clear();
    } else {
      freeOnAnotherThread(blocks);
    }
    EXPECT_LE((liveHeap() - before).bytes, kBound);
  }
}

// What a thread's cache holds is let go when the thread ends, and a block of an ended thread
// is freed for good once it comes back: the heap is then as it was before the thread.
TEST(BlockCache, AnEndedThreadLeavesNothingCached) {
  if (!kHeapIsMetered) GTEST_SKIP() << "the heap is not metered here";
  constexpr std::size_t kBlocks = 500;
  std::vector<Filled> outliving;
  outliving.reserve(kBlocks);
  freeBlock(allocateBlock(64), 64);  // makes this thread's cache before the count
  const Live before = liveHeap();
  std::thread([&outliving] {
    for (std::size_t i = 0; i < kBlocks; ++i) outliving.push_back(fill(64, i));
    std::vector<Filled> own;
    for (std::size_t i = 0; i < kBlocks; ++i) own.push_back(fill(200, i));
    for (const Filled& block : own) freeBlock(block.memory, block.size);
  }).join();
  // What is left of the thread: the blocks still out, and at most its cache, which waits for
  // them.
  EXPECT_LE((liveHeap() - before).blocks, static_cast<std::int64_t>(kBlocks) + 1);
  for (const Filled& block : outliving) {
    ASSERT_TRUE(intact(block));
    freeBlock(block.memory, block.size);
  }
  returnFreedBlocks();  // the last chain for the ended thread's cache
  EXPECT_EQ(liveHeap() - before, (Live{0, 0}));
}

}  // namespace

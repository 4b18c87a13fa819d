// The per-thread block caches: blocks freed on their owner's thread go back to its free lists,
// those freed elsewhere return to it in chains.
#include "threadmanager/concurrency/internal/block_cache.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "threadmanager/concurrency/internal/intrusive_list.h"

// g++ says that AddressSanitizer is on with a macro, clang++ only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define THREADMANAGER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define THREADMANAGER_ASAN 1
#endif
#endif

namespace Concurrency::internal {
namespace {

// The global operator delete, told the size where the standard library declares the form that
// takes it: libstdc++ does only where sized deallocation is on, which g++ turns on by default
// and clang++ does not.
void deleteGlobal(void* block, [[maybe_unused]] std::size_t size) noexcept {
#if defined(__cpp_sized_deallocation)
  ::operator delete(block, size);
#else
  ::operator delete(block);
#endif
}

}  // namespace

#if defined(THREADMANAGER_ASAN)

void* allocateBlock(std::size_t size) { return ::operator new(size); }
void freeBlock(void* block, std::size_t size) noexcept { deleteGlobal(block, size); }
void returnFreedBlocks() noexcept {}
void trimFreeBlocks() noexcept {}

#else

namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClasses = kLargestCachedBlock / kGranule;
// Blocks a thread gathers for another thread's cache before it hands them over at once.
constexpr std::uint32_t kChainLength = 32;

// How much of the next free block allocate() asks for ahead, in cache lines.
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kPrefetchBytes = 4 * kCacheLine;

class BlockCache;

// In front of every block. While the block is in use it names the cache that takes it back
// (none for a block allocated after its thread's cache was let go); while it is free it links
// the block into a list. Sixteen bytes, so that what follows is aligned for any fundamental
// type.
struct alignas(16) Block {
  union {
    BlockCache* owner;
    Block* next;
  };
  std::uint32_t sizeClass;
  std::uint32_t chainBlocks;  // in the first block of a chain: the chain's length
};
static_assert(sizeof(Block) == kBlockHeaderBytes);

// A cache's free blocks of one class, and a chain gathered for another cache.
using BlockList = IntrusiveList<Block, &Block::next>;

// Blocks of one cache and one class, freed on another thread and handed back together: linked
// first to last through next, the last one's next null. The first block's payload, at least 16
// bytes, holds where the chain ends and the next chain of the returned list, so that the owner
// takes a chain onto its free list without walking it: walking blocks last written on other
// processors costs one cache miss after another.
struct ChainInfo {
  Block* last;
  Block* nextChain;
};
static_assert(sizeof(ChainInfo) <= 16);

ChainInfo& chainInfo(Block* first) noexcept {
  return *std::launder(reinterpret_cast<ChainInfo*>(first + 1));
}

constexpr std::size_t classOf(std::size_t size) noexcept {
  return size == 0 ? 0 : (size - 1) / kGranule;
}
constexpr std::size_t blockBytes(std::size_t sizeClass) noexcept {
  return sizeof(Block) + (sizeClass + 1) * kGranule;
}

void deleteBlock(Block* block) noexcept { deleteGlobal(block, blockBytes(block->sizeClass)); }

void deleteChain(Block* first) noexcept {
  while (first != nullptr) {
    Block* next = first->next;
    deleteBlock(first);
    first = next;
  }
}

// Marks the returned list of a cache that has been let go: blocks freed for it from then on
// go straight back to operator delete. Only its address is used.
constinit Block retiredMark{};

// One thread's cache. Everything but the returned list and outstanding_ is touched only by
// the owning thread. The cache lives until its thread has ended and every block it owns has
// come back (outstanding_ counts them down then).
class alignas(64) BlockCache {
 public:
  BlockCache() noexcept = default;
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  void* allocate(std::size_t sizeClass) {
    BlockList& list = lists_[sizeClass];
    if (list.empty()) takeReturned();
    Block* block = list.popFront();
    if (block != nullptr) {
      freeBytes_ -= blockBytes(sizeClass);
      // The next block on the list was most likely last written on another processor; asking
      // for it now, for writing, overlaps its transfer with the use of this one.
      if (!list.empty()) {
        const auto* next = reinterpret_cast<const char*>(list.front());
        for (std::size_t offset = 0; offset < blockBytes(sizeClass) && offset < kPrefetchBytes;
             offset += kCacheLine) {
          __builtin_prefetch(next + offset, 1);
        }
      }
    } else {
      block = static_cast<Block*>(::operator new(blockBytes(sizeClass)));
      block->sizeClass = static_cast<std::uint32_t>(sizeClass);
    }
    block->owner = this;
    ++handedOut_;
    return block + 1;
  }

  // A block of this cache, freed on its own thread.
  void takeBack(Block* block) noexcept {
    --handedOut_;
    keep(block);
  }

  // A block of another cache, freed on this thread: gathered into the chain for its owner.
  void gather(Block* block, BlockCache* owner) noexcept {
    // The owner is never null, so an empty chain is always "returned" first, which is a no-op.
    if (owner != chainOwner_ || block->sizeClass != chain_.front()->sizeClass) returnChain();
    chainOwner_ = owner;
    chain_.pushFront(block);
    if (chain_.size() == kChainLength) returnChain();
  }

  void returnChain() noexcept {
    if (chainOwner_ == nullptr) return;
    giveBack(chainOwner_, chain_.front(), chain_.back(), static_cast<std::uint32_t>(chain_.size()));
    chainOwner_ = nullptr;
    chain_ = BlockList{};
  }

  // Hands `owner` the chain first..last of its blocks of one class, from any thread: onto its
  // returned list, or, once the owner has been let go, to operator delete. The owner is alive
  // throughout, because the chain's blocks still count as outstanding until the end.
  static void giveBack(BlockCache* owner, Block* first, Block* last,
                       std::uint32_t blocks) noexcept {
    first->chainBlocks = blocks;
    const std::size_t bytes = blocks * blockBytes(first->sizeClass);
    // Beyond the bound, the chain goes back to operator delete, and the owner counts its blocks
    // as gone when it is let go. Threads that check at once may each add a chain past it: the
    // overshoot is at most a chain per thread.
    if (owner->returnedBytes_.load(std::memory_order_relaxed) + bytes > kFreeBytesPerThread) {
      deleteChain(first);
      owner->settle(-static_cast<std::int64_t>(blocks));
      return;
    }
    owner->returnedBytes_.fetch_add(bytes, std::memory_order_relaxed);
    ChainInfo& info = *new (first + 1) ChainInfo{last, nullptr};
    Block* head = owner->returned_.load(std::memory_order_relaxed);
    do {
      if (head == &retiredMark) {
        deleteChain(first);
        owner->settle(-static_cast<std::int64_t>(blocks));
        return;
      }
      info.nextChain = head;
    } while (!owner->returned_.compare_exchange_weak(head, first, std::memory_order_release,
                                                     std::memory_order_relaxed));
  }

  // For a thread about to sleep: hands back its chains, takes in what others gave back, and
  // frees its free blocks beyond kParkedFreeBytes, so that threads that sleep hold little.
  void trim() noexcept {
    returnChain();
    takeReturned();
    for (BlockList& list : lists_) {
      while (freeBytes_ > kParkedFreeBytes && !list.empty()) {
        Block* block = list.popFront();
        freeBytes_ -= blockBytes(block->sizeClass);
        deleteBlock(block);
      }
    }
  }

  // At the end of the owning thread: frees what the cache holds and marks it let go; the cache
  // itself goes once the blocks it still owns have come back.
  void retire() noexcept {
    returnChain();
    for (BlockList& list : lists_) {
      while (Block* block = list.popFront()) deleteBlock(block);
    }
    freeBytes_ = 0;
    Block* chain = returned_.exchange(&retiredMark, std::memory_order_acquire);
    while (chain != nullptr) {
      Block* nextChain = chainInfo(chain).nextChain;
      handedOut_ -= chain->chainBlocks;
      deleteChain(chain);
      chain = nextChain;
    }
    settle(static_cast<std::int64_t>(handedOut_));
  }

 private:
  // Keeps a free block of this cache, or lets it go when the cache holds enough.
  void keep(Block* block) noexcept {
    const std::size_t bytes = blockBytes(block->sizeClass);
    if (freeBytes_ + bytes > kFreeBytesPerThread) {
      deleteBlock(block);
      return;
    }
    lists_[block->sizeClass].pushFront(block);
    freeBytes_ += bytes;
  }

  // Moves the chains that other threads gave back onto the free lists, each whole, or lets it
  // go when the cache holds enough. The acquire pairs with their release, so that their last
  // writes to the blocks come before ours.
  void takeReturned() noexcept {
    if (returned_.load(std::memory_order_relaxed) == nullptr) return;
    Block* chain = returned_.exchange(nullptr, std::memory_order_acquire);
    std::size_t taken = 0;
    while (chain != nullptr) {
      const ChainInfo info = chainInfo(chain);
      const std::uint32_t length = chain->chainBlocks;
      const std::size_t sizeClass = chain->sizeClass;
      const std::size_t bytes = length * blockBytes(sizeClass);
      handedOut_ -= length;
      taken += bytes;
      if (freeBytes_ + bytes > kFreeBytesPerThread) {
        deleteChain(chain);
      } else {
        BlockList returned = BlockList::fromChain(chain, info.last, length);
        lists_[sizeClass].spliceToFront(returned);
        freeBytes_ += bytes;
      }
      chain = info.nextChain;
    }
    returnedBytes_.fetch_sub(taken, std::memory_order_relaxed);
  }

  // Counts blocks of a let-go cache as gone (negative) or, from retire(), as still out; the
  // one that brings the count to zero deletes the cache. The owner adds its count once, after
  // the mark, while every thread that meets the mark subtracts: so zero comes only once all
  // have come back. acq_rel, so that the deleter sees every former user's writes.
  void settle(std::int64_t blocks) noexcept {
    if (outstanding_.fetch_add(blocks, std::memory_order_acq_rel) + blocks == 0) delete this;
  }

  BlockList lists_[kClasses];  // newest first, so that the block reused is the one freed last
  std::size_t freeBytes_ = 0;  // on the free lists
  std::size_t handedOut_ = 0;  // this cache's blocks not on its free lists
  // The chain being gathered for another cache (gather()), newest first; empty with no owner.
  BlockCache* chainOwner_ = nullptr;
  BlockList chain_;

  // Written by other threads: the blocks they gave back, newest first.
  alignas(64) std::atomic<Block*> returned_{nullptr};
  std::atomic<std::size_t> returnedBytes_{0};  // on the returned list, or about to be
  std::atomic<std::int64_t> outstanding_{0};
};

constinit thread_local BlockCache* tlsCache = nullptr;
constinit thread_local bool tlsCacheRetired = false;

// Lets the thread's cache go when the thread ends. Touched once, when the cache is made, so
// that the destructor is registered.
struct CacheRetirer {
  bool armed = false;
  CacheRetirer() = default;
  CacheRetirer(const CacheRetirer&) = delete;
  CacheRetirer& operator=(const CacheRetirer&) = delete;
  ~CacheRetirer() {
    if (!armed || tlsCache == nullptr) return;
    BlockCache* cache = tlsCache;
    tlsCache = nullptr;
    tlsCacheRetired = true;
    cache->retire();
  }
};
thread_local CacheRetirer tlsRetirer;

// The calling thread's cache, made on first use; null once the thread's cache has been let go
// (a state made or freed by a thread_local destructor after ours ran) or could not be made,
// and always null where the caches are bypassed.
BlockCache* threadCache() noexcept {
#if defined(THREADMANAGER_NO_BLOCK_CACHE)
  return nullptr;
#else
  if (tlsCache != nullptr) return tlsCache;
  if (tlsCacheRetired) return nullptr;
  try {
    auto* cache = new BlockCache();
    tlsRetirer.armed = true;
    tlsCache = cache;
  } catch (...) {
    tlsCacheRetired = true;  // no cache on this thread: every block goes to operator new
  }
  return tlsCache;
#endif
}

}  // namespace

void* allocateBlock(std::size_t size) {
  if (size > kLargestCachedBlock) return ::operator new(size);
  const std::size_t sizeClass = classOf(size);
  if (BlockCache* cache = threadCache()) return cache->allocate(sizeClass);
  auto* block = static_cast<Block*>(::operator new(blockBytes(sizeClass)));
  block->owner = nullptr;
  block->sizeClass = static_cast<std::uint32_t>(sizeClass);
  return block + 1;
}

void freeBlock(void* memory, std::size_t size) noexcept {
  if (memory == nullptr) return;
  if (size > kLargestCachedBlock) {
    deleteGlobal(memory, size);
    return;
  }
  Block* block = static_cast<Block*>(memory) - 1;
  BlockCache* owner = block->owner;
  if (owner == nullptr) {
    deleteBlock(block);
    return;
  }
  BlockCache* cache = threadCache();
  if (cache == owner) {
    cache->takeBack(block);
  } else if (cache != nullptr) {
    cache->gather(block, owner);
  } else {
    block->next = nullptr;
    BlockCache::giveBack(owner, block, block, 1);
  }
}

void returnFreedBlocks() noexcept {
  if (tlsCache != nullptr) tlsCache->returnChain();
}

void trimFreeBlocks() noexcept {
  if (tlsCache != nullptr) tlsCache->trim();
}

#endif

}  // namespace Concurrency::internal

#include "base/bytes.h"

#include <algorithm>
#include <new>

namespace tavro::base {
namespace {

// Blocks a thread keeps for reuse: enough for a keyframe's packets in
// flight on one receiving thread, half a megabyte at most.
constexpr std::size_t kKeep = 256;

// Trivially destructible, so it can still be read while the thread's other
// objects are destroyed after the cache.
thread_local bool cache_gone = false;

struct BlockCache {
  std::vector<void*> blocks;
  ~BlockCache() {
    for (auto* b : blocks) ::operator delete(b);
    blocks.clear();
    cache_gone = true;
  }
};
thread_local BlockCache cache;

void* take_block() {
  if (!cache_gone && !cache.blocks.empty()) {
    void* b = cache.blocks.back();
    cache.blocks.pop_back();
    return b;
  }
  return ::operator new(PacketBuffer::kBlock);
}

void give_block(void* b) {
  if (!cache_gone && cache.blocks.size() < kKeep) {
    cache.blocks.push_back(b);
    return;
  }
  ::operator delete(b);
}

struct Block {
  std::uint8_t bytes[PacketBuffer::kCapacity];
};

// Hands out whole blocks: the shared pointer's count and the Block live in
// one of them.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) {}
  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n * sizeof(T) > PacketBuffer::kBlock) throw std::bad_alloc();
    return static_cast<T*>(take_block());
  }
  void deallocate(T* p, std::size_t) { give_block(p); }
  friend bool operator==(const BlockAllocator&, const BlockAllocator&) { return true; }
};

}  // namespace

PacketBuffer::PacketBuffer(std::size_t size) : size_(size) {
  if (size <= kCapacity) {
    auto block = std::allocate_shared_for_overwrite<Block>(BlockAllocator<Block>{});
    data_ = block->bytes;
    owner_ = std::move(block);
  } else {
    auto bytes = std::make_shared_for_overwrite<std::uint8_t[]>(size);
    data_ = bytes.get();
    owner_ = std::move(bytes);
  }
}

Bytes PacketBuffer::finish(std::size_t size) && {
  const std::size_t n = std::min(size, size_);
  const std::uint8_t* d = std::exchange(data_, nullptr);
  size_ = 0;
  return Bytes(std::shared_ptr<const void>(std::move(owner_)), std::span<const std::uint8_t>(d, n));
}

}  // namespace tavro::base

// Shared, immutable bytes.
//
// A Bytes is a view into a buffer kept alive by a reference-counted owner, so
// copies and slices are cheap and never copy the data. An encoded frame is
// handed to every viewer as the same Bytes; RTP payloads are slices of it.
//
//   base::Bytes frame(std::move(vec));           // takes the vector over
//   base::Bytes nal = frame.slice(4, 1000);      // same buffer, no copy
//   base::Bytes copy = base::Bytes::copy_from(span);
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tavro::base {

class Bytes {
 public:
  Bytes() = default;

  // Takes the vector over without copying its contents.
  explicit Bytes(std::vector<std::uint8_t> v) {
    auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(v));
    data_ = owner->data();
    size_ = owner->size();
    owner_ = std::move(owner);
  }

  // A view kept alive by `owner` (any reference-counted object holding it).
  Bytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> view)
      : owner_(std::move(owner)), data_(view.data()), size_(view.size()) {}

  static Bytes copy_from(std::span<const std::uint8_t> s) {
    return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  static Bytes copy_from(std::string_view s) {
    return Bytes(std::vector<std::uint8_t>(s.begin(), s.end()));
  }

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  operator std::span<const std::uint8_t>() const { return span(); }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  std::uint8_t operator[](std::size_t i) const {
    assert(i < size_);
    return data_[i];
  }

  // [offset, offset + len) of this view, sharing the owner. The range must lie
  // inside the view.
  Bytes slice(std::size_t offset, std::size_t len) const {
    assert(offset <= size_ && len <= size_ - offset);
    Bytes b;
    b.owner_ = owner_;
    b.data_ = data_ + offset;
    b.size_ = len;
    return b;
  }
  Bytes slice(std::size_t offset) const { return slice(offset, size_ - offset); }
  // The same view behind an owner of its own, which holds this one: copies
  // and slices of the result count their references there. A buffer that
  // many threads slice at once (one frame sent to every viewer) is then
  // counted once per thread's handle, instead of once per slice by all of
  // them on one contended counter.
  Bytes own_handle() const {
    if (!owner_) return *this;
    auto holder = std::make_shared<const Bytes>(*this);
    const std::span<const std::uint8_t> view = holder->span();
    return Bytes(std::shared_ptr<const void>(std::move(holder)), view);
  }

  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }

  // Number of holders of the underlying buffer (for tests of zero-copy paths).
  long owner_count() const { return owner_.use_count(); }
  const void* owner_id() const { return owner_.get(); }

  friend bool operator==(const Bytes& a, const Bytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A buffer for one datagram that becomes Bytes once filled. Buffers of up
// to kCapacity bytes, together with their reference count, are blocks from
// a cache of this thread's freed ones: a packet is too big for the
// allocator's own per-thread cache, and a viewer receives hundreds of them
// per frame, each otherwise a trip through the allocator's shared bins.
// Bigger buffers are allocated as they come.
//
//   PacketBuffer b(n);
//   std::memcpy(b.data(), src, n);     // fill, change in place
//   Bytes packet = std::move(b).finish(m);
class PacketBuffer {
 public:
  static constexpr std::size_t kBlock = 2048;
  static constexpr std::size_t kCapacity = kBlock - 64;  // room for the count

  explicit PacketBuffer(std::size_t size);
  PacketBuffer(PacketBuffer&&) = default;
  PacketBuffer& operator=(PacketBuffer&&) = default;

  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  // The first `size` bytes (at most size()) as Bytes; the block goes back
  // to the cache of whichever thread drops the last reference.
  Bytes finish(std::size_t size) &&;

 private:
  std::shared_ptr<void> owner_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tavro::base

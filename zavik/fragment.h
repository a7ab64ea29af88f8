// Names for pieces of memory that two nodes share: a buffer id with an
// offset and size (the same in both processes), and the local address.
#ifndef ZAVIK_FRAGMENT_H_
#define ZAVIK_FRAGMENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "zavik/ref_counted.h"

namespace zavik {

using BufferId = uint64_t;
inline constexpr BufferId kInvalidBufferId = 0xFFFFFFFFFFFFFFFF;

struct FragmentDescriptor {
  BufferId buffer_id = kInvalidBufferId;
  uint32_t offset = 0;
  uint32_t size = 0;

  bool is_null() const { return buffer_id == kInvalidBufferId; }
  bool operator==(const FragmentDescriptor&) const = default;
};
static_assert(sizeof(FragmentDescriptor) == 16);

// Null, pending (not mapped here yet) or addressable.
class Fragment {
 public:
  Fragment() = default;
  Fragment(const FragmentDescriptor& descriptor, void* address)
      : descriptor_(descriptor), address_(address) {}

  static Fragment Pending(const FragmentDescriptor& descriptor) {
    return Fragment(descriptor, nullptr);
  }

  const FragmentDescriptor& descriptor() const { return descriptor_; }
  BufferId buffer_id() const { return descriptor_.buffer_id; }
  uint32_t offset() const { return descriptor_.offset; }
  uint32_t size() const { return descriptor_.size; }
  void* address() const { return address_; }
  uint8_t* bytes() const { return static_cast<uint8_t*>(address_); }

  bool is_null() const { return descriptor_.is_null(); }
  bool is_pending() const { return !is_null() && address_ == nullptr; }
  bool is_addressable() const { return !is_null() && address_ != nullptr; }

 private:
  FragmentDescriptor descriptor_;
  void* address_ = nullptr;
};

// Memory that hands out fragments and takes them back: the shared memory of
// a node link implements it.
class FragmentMemory : public RefCounted {
 public:
  // A fragment of at least |size| bytes, or a null one.
  virtual Fragment AllocateFragment(size_t size) = 0;
  // A fragment of up to |size| bytes (possibly smaller), or a null one.
  virtual Fragment AllocateFragmentBestEffort(size_t size) = 0;
  virtual bool FreeFragment(const Fragment& fragment) = 0;
};

// An owning reference to a fragment that starts with a 32-bit atomic
// reference count. Without an owner the reference never frees the fragment.
template <typename T>
class FragmentRef {
 public:
  FragmentRef() = default;
  FragmentRef(Ref<FragmentMemory> owner, const Fragment& fragment)
      : owner_(std::move(owner)), fragment_(fragment) {}
  FragmentRef(FragmentRef&& other) noexcept
      : owner_(std::move(other.owner_)),
        fragment_(std::exchange(other.fragment_, Fragment())) {}
  FragmentRef& operator=(FragmentRef&& other) noexcept {
    if (this != &other) {
      reset();
      owner_ = std::move(other.owner_);
      fragment_ = std::exchange(other.fragment_, Fragment());
    }
    return *this;
  }
  ~FragmentRef() { reset(); }

  const Fragment& fragment() const { return fragment_; }
  bool is_null() const { return fragment_.is_null(); }
  bool is_addressable() const { return fragment_.is_addressable(); }
  T* get() const { return static_cast<T*>(fragment_.address()); }
  T* operator->() const { return get(); }

  void reset() {
    if (fragment_.is_addressable()) {
      auto* count = static_cast<std::atomic<int32_t>*>(fragment_.address());
      const int32_t before = count->fetch_sub(1, std::memory_order_acq_rel);
      if (before < 2 && owner_) owner_->FreeFragment(fragment_);
    }
    owner_.reset();
    fragment_ = Fragment();
  }
  Fragment release() {
    owner_.reset();
    return std::exchange(fragment_, Fragment());
  }

 private:
  Ref<FragmentMemory> owner_;
  Fragment fragment_;
};

}  // namespace zavik

#endif  // ZAVIK_FRAGMENT_H_

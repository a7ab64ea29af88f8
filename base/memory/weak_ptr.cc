/*
 * Reference counting for the shared weak flag, plus the factory operations that invalidate it,
 * release it or install a fresh one. A factory holds one reference to its current flag and each
 * weak pointer holds another, so the flag outlives the factory for as long as any pointer made
 * from it.
 */
#include "base/memory/weak_ptr.h"

#include <limits>

#include "base/check.h"

namespace base {

WeakFlag* WeakFlag::Create() { return new WeakFlag(); }

void WeakFlag::AddRef() {
  const int32_t before = ref_count_.fetch_add(1);
  // Stops the process instead of letting the count wrap past the int32_t maximum.
  CHECK(before != std::numeric_limits<int32_t>::max());
}

void WeakFlag::Release() {
  const int32_t before = ref_count_.fetch_sub(1);
  // The holder whose release takes the count from 1 to 0 deletes the flag.
  if (before == 1) delete this;
}

WeakReference::WeakReference(const WeakReference& other) : flag_(other.flag_) {
  if (flag_) flag_->AddRef();
}

WeakReference& WeakReference::operator=(const WeakReference& other) {
  // Taking the new reference before dropping the old one keeps an assignment of a reference to
  // itself from deleting the flag it is about to hold.
  if (other.flag_) other.flag_->AddRef();
  WeakFlag* old = std::exchange(flag_, other.flag_);
  if (old) old->Release();
  return *this;
}

WeakReference& WeakReference::operator=(WeakReference&& other) noexcept {
  if (this != &other) {
    WeakFlag* old = std::exchange(flag_, std::exchange(other.flag_, nullptr));
    if (old) old->Release();
  }
  return *this;
}

void WeakReference::Release() {
  if (WeakFlag* flag = std::exchange(flag_, nullptr)) flag->Release();
}

WeakPtrFactoryBase::WeakPtrFactoryBase()
    : flag_(WeakReference::Adopt(WeakFlag::Create())) {}

WeakPtrFactoryBase::~WeakPtrFactoryBase() {
  if (WeakFlag* flag = flag_.flag()) flag->Invalidate();
  // Invalidated first, so pointers still holding the flag read as null once the factory is gone.
  flag_.Release();
}

void WeakPtrFactoryBase::InvalidateAll() {
  // After InvalidateAndRelease there is no flag to mark: every earlier
  // pointer is already invalid, so only the fresh flag is needed.
  if (WeakFlag* flag = flag_.flag()) flag->Invalidate();
  flag_ = WeakReference::Adopt(WeakFlag::Create());
}

void WeakPtrFactoryBase::InvalidateAndRelease() {
  if (WeakFlag* flag = flag_.flag()) flag->Invalidate();
  flag_.Release();
}

bool WeakPtrFactoryBase::HasWeakPtrs() const {
  const WeakFlag* flag = flag_.flag();
  // The factory's own reference counts as one. Any count above one means a weak pointer or a
  // reference copy still holds the current flag.
  return flag != nullptr && !flag->HasOneRef();
}

WeakReference WeakPtrFactoryBase::MakeReference() const { return flag_; }

namespace {
std::atomic<bool> g_drop_weak_flag_on_invalidate{false};
}  // namespace

bool ShouldDropWeakFlagOnInvalidate() {
  return g_drop_weak_flag_on_invalidate.load(std::memory_order_relaxed);
}

void SetShouldDropWeakFlagOnInvalidate(bool value) {
  g_drop_weak_flag_on_invalidate.store(value, std::memory_order_relaxed);
}

WeakTarget::WeakTarget() : factory_(this) {}

WeakTarget::~WeakTarget() = default;

}  // namespace base

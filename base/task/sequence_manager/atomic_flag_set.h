// Flags that any thread may raise without a lock and that the owning thread
// collects in one sweep, running a callback per raised flag. Flags live in
// groups of 64, each group one atomic word.
#ifndef BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_
#define BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "base/functional/callback.h"
#include "base/memory/scoped_refptr.h"
#include "base/task/sequence_manager/associated_thread_id.h"

namespace base::sequence_manager::internal {

class AtomicFlagSet {
 private:
  struct Group;

 public:
  // Owned by whoever added the flag; released on the owning thread.
  class Flag {
   public:
    Flag() = default;
    Flag(Flag&& other) noexcept;
    Flag& operator=(Flag&& other) noexcept;
    Flag(const Flag&) = delete;
    Flag& operator=(const Flag&) = delete;
    ~Flag();

    // Any thread.
    void SetActive(bool active);
    // Gives the flag back to its set; nothing when already released.
    void ReleaseAtomicFlag();
    bool is_set_up() const { return group_ != nullptr; }

   private:
    friend class AtomicFlagSet;
    Flag(AtomicFlagSet* set, Group* group, uint64_t bit)
        : set_(set), group_(group), flag_bit_(bit) {}

    AtomicFlagSet* set_ = nullptr;
    Group* group_ = nullptr;
    uint64_t flag_bit_ = 0;
  };

  explicit AtomicFlagSet(scoped_refptr<AssociatedThreadId> associated_thread);
  AtomicFlagSet(const AtomicFlagSet&) = delete;
  AtomicFlagSet& operator=(const AtomicFlagSet&) = delete;
  ~AtomicFlagSet();

  Flag AddFlag(RepeatingClosure callback);
  // Runs the callback of every raised flag and lowers it.
  void RunActiveCallbacks() const;

  size_t GroupCountForTesting() const;

 private:
  struct Group {
    Group();
    ~Group();

    std::atomic<uint64_t> flags{0};
    uint64_t allocated_flags = 0;
    std::array<RepeatingClosure, 64> flag_callbacks;
    Group* prev = nullptr;
    std::unique_ptr<Group> next;
    Group* partially_free_prev = nullptr;
    Group* partially_free_next = nullptr;

    bool IsFull() const { return allocated_flags == ~uint64_t{0}; }
  };

  void AddToPartiallyFreeList(Group* group);
  void RemoveFromPartiallyFreeList(Group* group);
  void RemoveFromAllocList(Group* group);

  scoped_refptr<AssociatedThreadId> associated_thread_;
  std::unique_ptr<Group> alloc_list_head_;
  Group* partially_free_list_head_ = nullptr;
};

}  // namespace base::sequence_manager::internal

#endif  // BASE_TASK_SEQUENCE_MANAGER_ATOMIC_FLAG_SET_H_

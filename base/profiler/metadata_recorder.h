// Process-wide metadata attached to stack samples: up to 50 items, each a
// name hash with an optional key, an optional thread and a value. A sample
// reads the items through a provider, which holds the read lock for the
// whole sample so that no slot is reclaimed while the sampled thread is
// stopped.
#ifndef BASE_PROFILER_METADATA_RECORDER_H_
#define BASE_PROFILER_METADATA_RECORDER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/synchronization/lock.h"
#include "base/threading/platform_thread.h"

namespace base {

class MetadataRecorder {
 public:
  static constexpr size_t kMaxMetadataCount = 50;

  struct Item {
    Item() = default;
    Item(uint64_t name_hash, std::optional<int64_t> key,
         std::optional<PlatformThreadId> thread_id, int64_t value)
        : name_hash(name_hash), key(key), thread_id(thread_id), value(value) {}

    uint64_t name_hash = 0;
    std::optional<int64_t> key;
    std::optional<PlatformThreadId> thread_id;
    int64_t value = 0;
  };
  using ItemArray = std::array<Item, kMaxMetadataCount>;

  // The items that apply to one sampled thread, read under the recorder's
  // read lock, which the provider holds from construction to destruction.
  class MetadataProvider {
   public:
    MetadataProvider(MetadataRecorder* recorder, PlatformThreadId thread_id);
    MetadataProvider(const MetadataProvider&) = delete;
    MetadataProvider& operator=(const MetadataProvider&) = delete;
    ~MetadataProvider();

    // Fills |items| with the active items for no thread or for this one;
    // returns their number. Takes no lock and allocates nothing.
    size_t GetItems(ItemArray* items) const;

   private:
    MetadataRecorder* const recorder_;
    const PlatformThreadId thread_id_;
  };

  MetadataRecorder();
  MetadataRecorder(const MetadataRecorder&) = delete;
  MetadataRecorder& operator=(const MetadataRecorder&) = delete;
  ~MetadataRecorder();

  // The process's recorder, made on first use.
  static MetadataRecorder* Get();

  // Sets the value of an item, adding it when there is a free slot; an item
  // that finds none is dropped.
  void Set(uint64_t name_hash, std::optional<int64_t> key,
           std::optional<PlatformThreadId> thread_id, int64_t value);
  void Remove(uint64_t name_hash, std::optional<int64_t> key,
              std::optional<PlatformThreadId> thread_id);

 private:
  struct Slot {
    std::atomic<bool> active{false};
    std::atomic<uint64_t> name_hash{0};
    std::optional<int64_t> key;
    std::optional<PlatformThreadId> thread_id;
    std::atomic<int64_t> value{0};
  };

  // Under the write lock: makes inactive slots free again, when no reader
  // holds the read lock.
  size_t TryReclaimInactiveSlots(size_t item_slots_used);

  Lock write_lock_;
  Lock read_lock_;
  std::array<Slot, kMaxMetadataCount> items_;
  std::atomic<size_t> item_slots_used_{0};
  size_t inactive_item_count_ = 0;
};

}  // namespace base

#endif  // BASE_PROFILER_METADATA_RECORDER_H_

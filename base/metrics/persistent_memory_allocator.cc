/*
 * Manages a fixed-size memory segment, either shared between processes or kept in a file, and
 * carves blocks from it by advancing a free pointer; no block is freed here. Header and
 * block-header words are read and written through atomic references into the segment, so several
 * threads or processes can allocate, retype and publish blocks without locks, using
 * compare-and-swap loops. The constructor either attaches to a segment that already bears the
 * cookie or, with read-write access, initializes a zeroed one. Allocation, resolution, publishing
 * into a linked queue and iteration over that queue then check block headers and mark the segment
 * corrupt, both locally and in its shared flags, when they find damage. DeferredBlock allocates
 * its block on first use, and the local and file-backed variants supply and release the memory.
 */
#include "base/metrics/persistent_memory_allocator.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

#include "base/check.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/files/file_path.h"
#include "base/files/memory_mapped_file.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/persistent_histogram_allocator.h"
#include "base/process/memory.h"
#include "base/system/sys_info.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/time/time.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/virtual_memory.h"

namespace base {

// The header and block fields are 32-bit words accessed directly in the mapped memory, so the
// layout only matches a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "the segment's words are little-endian and read in place");

namespace {

using Reference = PersistentMemoryAllocator::Reference;

// Offsets of the segment header's fields.
constexpr uint32_t kCookieOffset = 0;
constexpr uint32_t kSizeOffset = 4;
constexpr uint32_t kPageSizeOffset = 8;
constexpr uint32_t kVersionOffset = 12;
constexpr uint32_t kIdOffset = 16;
constexpr uint32_t kNameOffset = 24;
constexpr uint32_t kMemoryStateOffset = 32;
constexpr uint32_t kFlagsOffset = 36;
constexpr uint32_t kFreePtrOffset = 40;
constexpr uint32_t kTailOffset = 44;
// The queue head is a block header embedded in the segment header; its next word starts the chain
// of published blocks.
constexpr uint32_t kQueueOffset = 48;
// The first block starts here, which is why a fresh segment's free pointer is set to this value
// and why references below it are rejected.
constexpr uint32_t kHeaderSize = 64;

// Offsets of a block header's fields, from the block's reference.
constexpr uint32_t kBlockSize = 0;
constexpr uint32_t kBlockCookie = 4;
constexpr uint32_t kBlockTypeId = 8;
constexpr uint32_t kBlockNext = 12;

// A block smaller than a header plus this is not worth keeping as the rest
// of a page: the allocation takes the whole page instead.
constexpr uint32_t kMinimumPageTail = 23;

// Clears the low three bits and the top bit, so (size + header + 7) & mask rounds a block up to a
// multiple of 8 below 2^31.
constexpr uint32_t kSizeMask = 0x7FFFFFF8;
// Requests at or above this get a block size of 0, which AllocateBlock then rejects as too small.
constexpr uint64_t kLargestRequest = 0x3FFFFFF1;

// Stored into the memory-state byte as the constructor's last step, after the header and the name
// are in place.
constexpr uint8_t kMemoryStateInitialized = 1;

// These supply the file and position reported by the corruption log, the dump and the flush
// blocking scopes.
constexpr char kSourceFile[] =
    "../../base/metrics/persistent_memory_allocator.cc";
constexpr int kCorruptionLine = 891;
constexpr int kDumpLine = 1059;
constexpr int kFlushSyncLine = 1251;
constexpr int kFlushLine = 1256;
// Only its address is used, as the identity of the dump site passed to DumpWithoutCrashing.
constinit char g_dump_site = 0;

// The crash keys of DumpWithoutCrashing, allocated once.
struct DebugKeys {
  debug::CrashKey* name;
  debug::CrashKey* memory_size;
  debug::CrashKey* page_size;
  debug::CrashKey* is_full;
  debug::CrashKey* is_corrupted;
  debug::CrashKey* freeptr;
  debug::CrashKey* global_cookie;
  debug::CrashKey* ref;
  debug::CrashKey* expected_type;
  debug::CrashKey* expected_size;
  debug::CrashKey* block_size;
  debug::CrashKey* block_cookie;
  debug::CrashKey* block_type_id;
  debug::CrashKey* block_next;
};

// The keys are allocated on the first call; function-local static initialization runs once even
// with concurrent callers.
const DebugKeys& GetDebugKeys() {
  static const DebugKeys keys = [] {
    auto key = [](const char* name) {
      return debug::AllocateCrashKey(name, debug::CrashKeySize::Size32);
    };
    return DebugKeys{key("PMA-DBG-name"),          key("PMA-DBG-memory_size"),
                     key("PMA-DBG-page_size"),     key("PMA-DBG-is_full"),
                     key("PMA-DBG-is_corrupted"),  key("PMA-DBG-freeptr"),
                     key("PMA-DBG-global_cookie"), key("PMA-DBG-ref"),
                     key("PMA-DBG-expected_type"), key("PMA-DBG-expected_size"),
                     key("PMA-DBG-block_size"),    key("PMA-DBG-block_cookie"),
                     key("PMA-DBG-block_type_id"), key("PMA-DBG-block_next")};
  }();
  return keys;
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

// Sets the keys of a deferred block that cannot be read.
void SetDeferredKeys(std::string_view before, std::string_view after,
                     bool found, bool race) {
  // Each key is allocated once and reused; the values are set rather than scoped, so they stay
  // until set again.
  static debug::CrashKey* const before_key = debug::AllocateCrashKey(
      "PMA-DBG-ref_value_before", debug::CrashKeySize::Size32);
  static debug::CrashKey* const after_key = debug::AllocateCrashKey(
      "PMA-DBG-ref_value_after", debug::CrashKeySize::Size32);
  static debug::CrashKey* const found_key =
      debug::AllocateCrashKey("PMA-DBG-ref_found", debug::CrashKeySize::Size32);
  static debug::CrashKey* const race_key = debug::AllocateCrashKey(
      "PMA-DBG-race_detected", debug::CrashKeySize::Size32);
  debug::SetCrashKeyValue(before_key, before);
  debug::SetCrashKeyValue(after_key, after);
  debug::SetCrashKeyValue(found_key, TrueFalse(found));
  debug::SetCrashKeyValue(race_key, TrueFalse(race));
}

// The base name of the process-wide store's file, for the page-tail report.
std::string BackingFileName() {
  ProcessHistogramAllocator* process = GetProcessHistogramAllocator();
  // Reports "N/A" when there is no process-wide allocator or it has no backing file.
  if (!process || !process->HasBackingFile()) return "N/A";
  return process->BackingFilePath().BaseName().AsUTF8Unsafe();
}

}  // namespace

// --- Word access ------------------------------------------------------------

uint32_t PersistentMemoryAllocator::Load32(uint32_t offset) const {
  // The acquire load pairs with Store32's release, so a reader that sees a word also sees the
  // writes made before it, such as a block's size before its cookie.
  return std::atomic_ref<uint32_t>(
             *reinterpret_cast<uint32_t*>(mem_base_ + offset))
      .load(std::memory_order_acquire);
}

void PersistentMemoryAllocator::Store32(uint32_t offset, uint32_t value) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(mem_base_ + offset))
      .store(value, std::memory_order_release);
}

bool PersistentMemoryAllocator::CompareExchange32(uint32_t offset,
                                                  uint32_t* expected,
                                                  uint32_t desired) {
  // Strong exchange: a failure means the value really differed, and *expected then holds the
  // current value, which the callers' retry loops rely on.
  return std::atomic_ref<uint32_t>(
             *reinterpret_cast<uint32_t*>(mem_base_ + offset))
      .compare_exchange_strong(*expected, desired, std::memory_order_acq_rel,
                               std::memory_order_acquire);
}

void PersistentMemoryAllocator::Or32(uint32_t offset, uint32_t bits) {
  // Used to set flag bits, so concurrent setters of different bits do not lose each other's bits.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(mem_base_ + offset))
      .fetch_or(bits, std::memory_order_acq_rel);
}

bool PersistentMemoryAllocator::IsFlagSet(uint32_t flag) const {
  return (Load32(kFlagsOffset) & flag) != 0;
}

// --- Construction -----------------------------------------------------------

// static
bool PersistentMemoryAllocator::IsMemoryAcceptable(const void* base,
                                                   size_t size,
                                                   size_t page_size,
                                                   bool read_only) {
  if (!base || reinterpret_cast<uintptr_t>(base) % kAllocAlignment != 0)
    return false;
  if (size < kSegmentMinSize || size > kSegmentMaxSize) return false;
  // Read-only memory is checked only for base, alignment and size range, since nothing is
  // allocated in it; otherwise the size must also divide by the page, e.g. 1000 bytes with a
  // 512-byte page fails and 1024 passes.
  if (read_only) return true;
  if (size % kAllocAlignment != 0) return false;
  return page_size == 0 || size % page_size == 0;
}

// A page size of 0 makes the page the whole segment, so allocation never has to skip to a new
// page.
PersistentMemoryAllocator::PersistentMemoryAllocator(Memory memory, size_t size,
                                                     size_t page_size,
                                                     uint64_t id,
                                                     std::string_view name,
                                                     AccessMode access_mode)
    : mem_base_(static_cast<uint8_t*>(memory.base)), mem_type_(memory.type),
      mem_size_(static_cast<uint32_t>(size)),
      mem_page_(static_cast<uint32_t>(page_size ? page_size : size)),
      vm_page_size_(static_cast<uint32_t>(SysInfo::GetAllocationGranularity())),
      access_mode_(access_mode) {
  // Memory that fails the checks, such as a null base from a failed local allocation, ends the
  // process here.
  CHECK(IsMemoryAcceptable(memory.base, size, page_size,
                           access_mode == kReadOnly));
  const bool write_shared = access_mode == kReadWrite;

  // A segment bearing the cookie is attached to rather than reinitialized; its header must have
  // nonzero key fields and version 2 or 3, and damage is recorded without stopping construction.
  if (Load32(kCookieOffset) == kGlobalCookie) {
    const uint32_t version = Load32(kVersionOffset);
    const bool valid =
        Load32(kSizeOffset) != 0 && (version == 2 || version == 3) &&
        Load32(kFreePtrOffset) != 0 && Load32(kTailOffset) != 0 &&
        Load32(kQueueOffset + kBlockCookie) != 0 &&
        Load32(kQueueOffset + kBlockNext) != 0;
    // MarkCorrupt writes the shared flag only when the access mode is read-write.
    if (!valid) MarkCorrupt(write_shared);
    if (access_mode != kReadOnly) {
      // The segment may be mapped larger than it was made.
      mem_size_ = std::min(mem_size_, Load32(kSizeOffset));
      mem_page_ = std::min(mem_page_, Load32(kPageSizeOffset));
      // Clamping can leave a size or page the checks reject, e.g. a recorded size that is not a
      // multiple of the recorded page; that counts as damage too.
      if (!IsMemoryAcceptable(mem_base_, mem_size_, mem_page_, false))
        MarkCorrupt(write_shared);
    }
    return;
  }

  if (access_mode != kReadWrite) {
    // Nothing to attach to, and no right to make it.
    MarkCorrupt(false);
    return;
  }

  // A fresh segment is all zero; anything else in the header was written
  // by someone.
  constexpr uint32_t kMustBeZero[] = {kCookieOffset,
                                      kSizeOffset,
                                      kVersionOffset,
                                      kIdOffset,
                                      kIdOffset + 4,
                                      kNameOffset,
                                      kFlagsOffset,
                                      kFreePtrOffset,
                                      kTailOffset,
                                      kQueueOffset + kBlockCookie,
                                      kQueueOffset + kBlockNext,
                                      kHeaderSize,
                                      kHeaderSize + 4,
                                      kHeaderSize + 8,
                                      kHeaderSize + 12};
  // Checks the header fields and the first block's header words; a nonzero word marks the segment
  // corrupt, but initialization still goes on and overwrites the header.
  for (uint32_t offset : kMustBeZero) {
    // A segment of the smallest size ends with the header: it has no first
    // block to look at.
    if (offset + 4 > mem_size_) continue;
    if (Load32(offset) != 0) {
      MarkCorrupt(true);
      break;
    }
  }

  Store32(kCookieOffset, kGlobalCookie);
  Store32(kSizeOffset, mem_size_);
  Store32(kPageSizeOffset, mem_page_);
  Store32(kVersionOffset, kGlobalVersion);
  std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(mem_base_ + kIdOffset))
      .store(id, std::memory_order_release);
  uint32_t free_ptr = 0;
  // Sets the free pointer only if it is still zero, so a value already there is kept.
  CompareExchange32(kFreePtrOffset, &free_ptr, kHeaderSize);
  // The queue head's next word holds kReferenceQueue itself, which marks the end of the queue, and
  // the tail starts at the head, meaning the queue is empty.
  Store32(kQueueOffset + kBlockSize, kBlockHeaderSize);
  Store32(kQueueOffset + kBlockCookie, kBlockCookieQueue);
  Store32(kQueueOffset + kBlockNext, kReferenceQueue);
  Store32(kTailOffset, kReferenceQueue);

  // The name gets a block one byte longer than the text, and the byte after the text is not
  // written here, so a NUL ending relies on the zeroed memory. If allocation fails, including
  // after corruption was found above, the name word stays zero and SegmentName returns empty.
  if (!name.empty()) {
    const Reference name_ref = AllocateBlock(name.size() + 1, 0);
    if (name_ref) {
      Store32(kNameOffset, name_ref);
      std::memcpy(mem_base_ + name_ref + kBlockHeaderSize, name.data(),
                  name.size());
    }
  }
  // Stored last with release, so a reader that sees this state also sees the header and the name.
  std::atomic_ref<uint8_t>(mem_base_[kMemoryStateOffset])
      .store(kMemoryStateInitialized, std::memory_order_release);
}

PersistentMemoryAllocator::~PersistentMemoryAllocator() = default;

// --- State ------------------------------------------------------------------

void PersistentMemoryAllocator::MarkCorrupt(bool write_shared) {
  MarkCorruptConst(write_shared);
}

void PersistentMemoryAllocator::MarkCorruptConst(bool write_shared) const {
  // Logs only the first detection, whether seen locally or in the shared flag, so repeated checks
  // do not flood the log.
  if (!corrupt_.load(std::memory_order_relaxed) && !IsFlagSet(kFlagCorrupt)) {
    logging::LogMessage(kSourceFile, kCorruptionLine, logging::LOGGING_ERROR)
            .stream()
        << "Corruption detected in shared-memory segment.";
  }
  corrupt_.store(true, std::memory_order_relaxed);
  // Even with write_shared, a read-only attachment marks only its own object.
  if (write_shared && access_mode_ != kReadOnly) {
    // The flag word is part of the segment, which a const reader does not
    // change otherwise; marking damage is the exception.
    const_cast<PersistentMemoryAllocator*>(this)->Or32(kFlagsOffset,
                                                       kFlagCorrupt);
  }
}

bool PersistentMemoryAllocator::IsSegmentCorrupt() const {
  // Seeing either mark calls MarkCorruptConst, which sets corrupt_ and, when writable, copies the
  // mark into the shared flag.
  if (corrupt_.load(std::memory_order_relaxed) || IsFlagSet(kFlagCorrupt)) {
    MarkCorruptConst(true);
    return true;
  }
  return false;
}

bool PersistentMemoryAllocator::IsSegmentFull() const {
  return IsFlagSet(kFlagFull);
}

size_t PersistentMemoryAllocator::UsedBytes() const {
  // The free pointer is a shared word that can pass the segment's size once it is full or damaged;
  // the clamp keeps the result inside the segment.
  return std::min(Load32(kFreePtrOffset), mem_size_);
}

uint64_t PersistentMemoryAllocator::SegmentId() const {
  return std::atomic_ref<uint64_t>(
             *reinterpret_cast<uint64_t*>(mem_base_ + kIdOffset))
      .load(std::memory_order_acquire);
}

std::string_view PersistentMemoryAllocator::SegmentName() const {
  // A name word of zero, or one not pointing at a valid block of at least one byte, yields an
  // empty view.
  size_t data_size = 0;
  const char* name = static_cast<const char*>(
      ResolveBlock(Load32(kNameOffset), kTypeIdAny, 1, &data_size));
  if (!name) return {};
  // data_size is at least 1 here, so the limit cannot underflow; strnlen stops at a NUL or before
  // the last byte, e.g. a 4-byte block holding "abcd" with no NUL gives "abc".
  const size_t limit = data_size - 1;
  return std::string_view(name, strnlen(name, limit));
}

// --- Blocks -----------------------------------------------------------------

PersistentMemoryAllocator::Reference
PersistentMemoryAllocator::AllocateBlock(uint64_t size, uint32_t type_id,
                                         size_t* usable_size) {
  // With a header of H bytes, a multiple of 8, a 10-byte request gives (10 + H + 7) & mask = H +
  // 16.
  const uint32_t block_size =
      size >= kLargestRequest
          ? 0
          : static_cast<uint32_t>((size + kBlockHeaderSize + 7) & kSizeMask);
  // A request of 0 bytes rounds to exactly the header and is rejected here, as is any block bigger
  // than a page; both are reported with a dump before returning null.
  if (block_size <= kBlockHeaderSize || block_size > mem_page_) {
    DumpWithoutCrashing(kReferenceNull, type_id, size, false);
    return kReferenceNull;
  }
  // Nothing may be written to a segment opened read-only.
  if (access_mode_ == kReadOnly) return kReferenceNull;

  uint32_t free_ptr = Load32(kFreePtrOffset);
  // corrupt_ is tested once here, while the shared flag is tested on every pass of the loop.
  if (corrupt_.load(std::memory_order_relaxed)) return kReferenceNull;

  while (true) {
    if (IsFlagSet(kFlagCorrupt)) {
      corrupt_.store(true, std::memory_order_relaxed);
      return kReferenceNull;
    }
    // The 64-bit sum cannot wrap; a block that does not fit sets the shared full flag, which
    // IsSegmentFull reports.
    if (uint64_t{free_ptr} + block_size > mem_size_) {
      Or32(kFlagsOffset, kFlagFull);
      return kReferenceNull;
    }
    // A free pointer that is misaligned or outside the data area can only come from a damaged
    // header.
    if (free_ptr < kHeaderSize || free_ptr % kAllocAlignment != 0 ||
        free_ptr >= 0xFFFFFFF0 || free_ptr + kBlockHeaderSize > mem_size_) {
      MarkCorrupt(true);
      return kReferenceNull;
    }

    // Example: with a page of 4096 and free_ptr 4000, page_free is 96; a 64-byte block leaves a
    // 32-byte tail and takes 64, while an 80-byte block would leave 16, at most kMinimumPageTail,
    // so it takes all 96.
    const uint32_t page_free = mem_page_ - free_ptr % mem_page_;
    if (page_free >= block_size) {
      uint32_t taken = block_size;
      if (page_free - block_size <= kMinimumPageTail) {
        taken = page_free;
        if (uint64_t{free_ptr} + page_free > mem_size_) {
          MarkCorrupt(true);
          return kReferenceNull;
        }
      }
      const uint32_t start = free_ptr;
      // On failure the exchange loads the winner's free pointer into free_ptr, and the loop
      // retries from there.
      if (!CompareExchange32(kFreePtrOffset, &free_ptr, start + taken)) {
        if (corrupt_.load(std::memory_order_relaxed)) return kReferenceNull;
        continue;  // free_ptr holds the current value
      }
      // This thread owns [start, start + taken) now; free space is zero.
      if (Load32(start + kBlockSize) != 0 ||
          Load32(start + kBlockCookie) != 0 ||
          Load32(start + kBlockTypeId) != 0 ||
          Load32(start + kBlockNext) != 0) {
        MarkCorrupt(true);
        return kReferenceNull;
      }
      // Touch every granularity unit past the header's, so that the memory
      // is committed now rather than at the first write of a counter.
      if (vm_page_size_ != 0) {
        const uintptr_t end =
            reinterpret_cast<uintptr_t>(mem_base_ + start + taken);
        uintptr_t unit =
            reinterpret_cast<uintptr_t>(mem_base_ + start + kBlockHeaderSize);
        // Rounds up to the next granularity boundary, e.g. with a granularity of 65536 a data
        // start at 65552 becomes 131072; the header's own unit is skipped because writing the
        // header touches it.
        unit = (unit + vm_page_size_ - 1) / vm_page_size_ * vm_page_size_;
        for (; unit < end; unit += vm_page_size_) {
          std::atomic_ref<uint8_t>(*reinterpret_cast<uint8_t*>(unit))
              .store(0, std::memory_order_relaxed);
        }
      }
      // The size is stored before the cookie, so a reader that sees the allocated cookie through
      // an acquire load also sees the size; the size includes any page tail taken, so the usable
      // size can exceed the request.
      Store32(start + kBlockSize, taken);
      Store32(start + kBlockCookie, kBlockCookieAllocated);
      Store32(start + kBlockTypeId, type_id);
      if (usable_size) *usable_size = taken - kBlockHeaderSize;
      return start;
    }

    if (page_free <= kBlockHeaderSize) {
      MarkCorrupt(true);
      return kReferenceNull;
    }
    // The block does not fit in the rest of this page: the rest is wasted
    // and the allocation moves on to the next page.
    {
      static debug::CrashKey* const file_key = debug::AllocateCrashKey(
          "PMA-DBG-file_name", debug::CrashKeySize::Size256);
      debug::ScopedCrashKey file_scope(file_key, BackingFileName());
      // Each skip to a new page is reported with a dump carrying the backing file's name, which is
      // scoped to this block.
      DumpWithoutCrashing(free_ptr, type_id, size, false);
      const uint32_t start = free_ptr;
      // Only the thread whose exchange wins writes the wasted marker; a loser gets the current
      // free pointer back and retries. The wasted cookie makes validity checks reject that space.
      if (CompareExchange32(kFreePtrOffset, &free_ptr, start + page_free)) {
        Store32(start + kBlockSize, page_free);
        Store32(start + kBlockCookie, kBlockCookieWasted);
        free_ptr = start + page_free;
      }
    }
    if (corrupt_.load(std::memory_order_relaxed)) return kReferenceNull;
  }
}

bool PersistentMemoryAllocator::IsValidBlock(Reference reference) const {
  // The checks run in an order that keeps each read inside the segment: header words are read only
  // after the reference plus a header is known to fit.
  if (reference < kHeaderSize || reference % kAllocAlignment != 0) return false;
  if (uint64_t{reference} + kBlockHeaderSize > mem_size_) return false;
  if (Load32(reference + kBlockCookie) != kBlockCookieAllocated) return false;
  const uint32_t block_size = Load32(reference + kBlockSize);
  if (block_size < kBlockHeaderSize) return false;
  const uint64_t end = uint64_t{reference} + block_size;
  // An end past 32 bits is rejected without marking the segment, while an end merely beyond the
  // segment marks it corrupt.
  if (end > 0xFFFFFFFF) return false;
  if (end > mem_size_) {
    MarkCorruptConst(true);
    return false;
  }
  return true;
}

void* PersistentMemoryAllocator::ResolveBlock(Reference reference,
                                              uint32_t type_id, size_t min_size,
                                              size_t* data_size) const {
  if (reference < kHeaderSize || reference % kAllocAlignment != 0)
    return nullptr;
  // min_size is checked against the segment before any word is read, and then against the block's
  // recorded size.
  const uint64_t needed = uint64_t{reference} + min_size + kBlockHeaderSize;
  if (needed > 0xFFFFFFFF || needed > mem_size_) return nullptr;
  if (Load32(reference + kBlockCookie) != kBlockCookieAllocated) return nullptr;
  const uint32_t block_size = Load32(reference + kBlockSize);
  if (block_size < min_size + kBlockHeaderSize) return nullptr;
  const uint64_t end = uint64_t{reference} + block_size;
  if (end > 0xFFFFFFFF) return nullptr;
  if (end > mem_size_) {
    MarkCorruptConst(true);
    return nullptr;
  }
  // kTypeIdAny skips the type comparison.
  if (type_id != kTypeIdAny && Load32(reference + kBlockTypeId) != type_id)
    return nullptr;
  if (data_size) *data_size = block_size - kBlockHeaderSize;
  return mem_base_ + reference + kBlockHeaderSize;
}

PersistentMemoryAllocator::Reference
PersistentMemoryAllocator::ReferenceOfData(const void* data,
                                           uint32_t type_id) const {
  const uintptr_t address = reinterpret_cast<uintptr_t>(data);
  const uintptr_t base = reinterpret_cast<uintptr_t>(mem_base_);
  // Maps a data pointer back by subtracting the header size; pointers outside the segment or too
  // close to its start give null. The size must exceed the header here, so an empty block has no
  // data pointer.
  if (address < base + kBlockHeaderSize || address - base >= mem_size_)
    return kReferenceNull;
  const auto reference =
      static_cast<uint32_t>(address - base - kBlockHeaderSize);
  if (reference < kHeaderSize || reference % kAllocAlignment != 0)
    return kReferenceNull;
  if (uint64_t{reference} + kBlockHeaderSize > mem_size_) return kReferenceNull;
  if (Load32(reference + kBlockCookie) != kBlockCookieAllocated)
    return kReferenceNull;
  const uint32_t block_size = Load32(reference + kBlockSize);
  if (block_size <= kBlockHeaderSize) return kReferenceNull;
  const uint64_t end = uint64_t{reference} + block_size;
  if (end > 0xFFFFFFFF) return kReferenceNull;
  if (end > mem_size_) {
    MarkCorruptConst(true);
    return kReferenceNull;
  }
  if (type_id != kTypeIdAny && Load32(reference + kBlockTypeId) != type_id)
    return kReferenceNull;
  return reference;
}

bool PersistentMemoryAllocator::RetypeBlock(Reference reference,
                                            uint32_t to_type_id,
                                            uint32_t from_type_id, bool clear) {
  // Validity includes the allocated cookie, so wasted space and damaged references cannot be
  // retyped.
  if (access_mode_ == kReadOnly || !IsValidBlock(reference)) return false;
  const uint32_t type_offset = reference + kBlockTypeId;
  uint32_t expected = from_type_id;
  // Without clearing, the change is a single exchange that fails unless the current type is
  // from_type_id.
  if (!clear) return CompareExchange32(type_offset, &expected, to_type_id);

  // The intermediate type makes other retypers and type-checked lookups fail while the data is
  // zeroed.
  if (!CompareExchange32(type_offset, &expected, kTypeIdTransitioning))
    return false;
  // Counts the block's words minus four and zeroes that many from the data start, e.g. a 48-byte
  // block has 12 words, of which 8 are zeroed.
  const uint32_t words = Load32(reference + kBlockSize) / 4 - 4;
  for (uint32_t i = 0; i < words; ++i)
    Store32(reference + kBlockHeaderSize + i * 4, 0);
  // Passing kTypeIdTransitioning as the target leaves the block in that state after clearing.
  if (to_type_id == kTypeIdTransitioning) return true;
  expected = kTypeIdTransitioning;
  return CompareExchange32(type_offset, &expected, to_type_id);
}

void PersistentMemoryAllocator::PublishBlock(Reference reference) {
  if (corrupt_.load(std::memory_order_relaxed)) return;
  if (IsFlagSet(kFlagCorrupt)) {
    corrupt_.store(true, std::memory_order_relaxed);
    return;
  }
  if (access_mode_ == kReadOnly || !IsValidBlock(reference)) return;

  // A next word of zero means never published; claiming it with the end marker first makes a
  // second publish of the same block stop here.
  uint32_t expected = 0;
  if (!CompareExchange32(reference + kBlockNext, &expected, kReferenceQueue))
    return;  // published already, or being published

  // Each step follows one link to a block appended later, so a queue of
  // this segment takes fewer steps than it has blocks; more means that the
  // links of a damaged segment go round in a circle.
  const uint32_t step_limit = mem_size_ / 24 + 2;
  // The shared tail can lag behind the real end, so the loop walks forward from it.
  uint32_t tail = Load32(kTailOffset);
  for (uint32_t steps = 0; steps < step_limit; ++steps) {
    if (tail != kReferenceQueue && !IsValidBlock(tail)) {
      MarkCorrupt(true);
      return;
    }
    uint32_t next = kReferenceQueue;
    // Links the block only if the tail is still the end, then tries to advance the shared tail;
    // losing that race is harmless because other publishers advance it.
    if (CompareExchange32(tail + kBlockNext, &next, reference)) {
      uint32_t old_tail = tail;
      CompareExchange32(kTailOffset, &old_tail, reference);
      return;
    }
    // Another block was appended after the tail, which has not been moved
    // yet: move it on that thread's behalf.
    uint32_t current = tail;
    // On failure current receives the tail another thread already moved to, and the walk goes on
    // from there.
    if (CompareExchange32(kTailOffset, &current, next))
      tail = next;
    else
      tail = current;
  }
  MarkCorrupt(true);
}

// --- Usage ------------------------------------------------------------------

void PersistentMemoryAllocator::CreateUsageHistogram(std::string_view name) {
  if (name.empty() || access_mode_ == kReadOnly) return;
  std::string histogram_name = "UMA.PersistentAllocator.";
  histogram_name.append(name);
  histogram_name += ".UsedPct";
  // Records the percentage used, in linear buckets from 1 to 101, 21 in all.
  used_histogram_ = LinearHistogram::FactoryGet(histogram_name, 1, 101, 21,
                                                HistogramBase::kTargetedFlag);
}

void PersistentMemoryAllocator::RecordUsage() {
  if (!used_histogram_) return;
  // A damaged segment has no meaningful usage, and its size may be one the
  // damaged header gave (0 among them).
  if (IsSegmentCorrupt()) return;
  // In 64 bits: the product overflows 32 bits for segments over 42 MiB.
  const int64_t size = mem_size_;
  const int64_t free_ptr = Load32(kFreePtrOffset);
  // Free space below 16 bytes counts as 16. Example: size 1000 and free_ptr 500 give used 500 and
  // (50000 + 1600) / 1000 = 51; free_ptr 995 leaves 5, counted as 16, so used is 984 and the
  // sample is 100.
  const int64_t used = size - std::max<int64_t>(size - free_ptr, 16);
  used_histogram_->Add(static_cast<int>((used * 100 + 1600) / size));
}

// --- Reports ----------------------------------------------------------------

void PersistentMemoryAllocator::DumpWithoutCrashing(Reference reference,
                                                    uint32_t expected_type,
                                                    uint64_t expected_size,
                                                    bool with_block) const {
  const DebugKeys& keys = GetDebugKeys();
  // Every key is scoped and cleared on return; SegmentName reads the name block, so a damaged name
  // shows as empty.
  debug::ScopedCrashKey name(keys.name, SegmentName());
  debug::ScopedCrashKey memory_size(keys.memory_size,
                                    std::to_string(mem_size_));
  debug::ScopedCrashKey page_size(keys.page_size, std::to_string(mem_page_));
  debug::ScopedCrashKey is_full(keys.is_full, TrueFalse(IsSegmentFull()));
  // IsSegmentCorrupt can itself record corruption as it reports it.
  debug::ScopedCrashKey is_corrupted(keys.is_corrupted,
                                     TrueFalse(IsSegmentCorrupt()));
  debug::ScopedCrashKey freeptr(keys.freeptr,
                                std::to_string(Load32(kFreePtrOffset)));
  debug::ScopedCrashKey global_cookie(keys.global_cookie,
                                      std::to_string(Load32(kCookieOffset)));
  debug::ScopedCrashKey ref(keys.ref, std::to_string(reference));
  debug::ScopedCrashKey expected_type_key(keys.expected_type,
                                          std::to_string(expected_type));
  debug::ScopedCrashKey expected_size_key(keys.expected_size,
                                          std::to_string(expected_size));
  // "N/A" when the block was not asked for, "unknown" when it does not resolve with the expected
  // type and size.
  std::string block[4] = {"N/A", "N/A", "N/A", "N/A"};
  if (with_block) {
    if (ResolveBlock(reference, expected_type, expected_size)) {
      block[0] = std::to_string(Load32(reference + kBlockSize));
      block[1] = std::to_string(Load32(reference + kBlockCookie));
      block[2] = std::to_string(Load32(reference + kBlockTypeId));
      block[3] = std::to_string(Load32(reference + kBlockNext));
    } else {
      for (std::string& value : block) value = "unknown";
    }
  }
  debug::ScopedCrashKey block_size(keys.block_size, block[0]);
  debug::ScopedCrashKey block_cookie(keys.block_cookie, block[1]);
  debug::ScopedCrashKey block_type_id(keys.block_type_id, block[2]);
  debug::ScopedCrashKey block_next(keys.block_next, block[3]);
  // g_dump_site's address identifies the site, and the one-day interval limits repeated dumps from
  // it.
  debug::DumpWithoutCrashing(Location::CreateForTesting("DumpWithoutCrashing",
                                                        kSourceFile, kDumpLine,
                                                        &g_dump_site),
                             Days(1));
}

// The base segment has nothing to flush; the file-backed variant overrides this.
void PersistentMemoryAllocator::FlushPartial(size_t, bool) {}

// --- Iteration --------------------------------------------------------------

PersistentMemoryAllocator::BlockIterator::BlockIterator(
    const PersistentMemoryAllocator* allocator)
    : allocator_(allocator) {}

PersistentMemoryAllocator::BlockIterator::~BlockIterator() = default;

PersistentMemoryAllocator::Reference
PersistentMemoryAllocator::BlockIterator::Next(uint32_t* type_id,
                                               size_t* data_size) {
  const PersistentMemoryAllocator& a = *allocator_;
  // The count is read before the walk and later compared with the number of records the used space
  // could hold.
  const uint32_t count = record_count_.load(std::memory_order_acquire);
  uint32_t last = last_record_.load(std::memory_order_acquire);
  uint32_t next;
  while (true) {
    // last is validated on every pass because another thread may have stored it.
    if (last != kReferenceQueue && !a.IsValidBlock(last)) return kReferenceNull;
    next = a.Load32(last + kBlockNext);
    if (next == kReferenceQueue) return kReferenceNull;  // the end, for now
    if (!a.IsValidBlock(next)) {
      a.MarkCorruptConst(true);
      return kReferenceNull;
    }
    // The exchange makes concurrent callers of one iterator receive different records; on failure
    // last holds the other thread's record and the walk resumes from it.
    if (last_record_.compare_exchange_strong(
            last, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
      break;
    }
    // Another thread took that record; go on from where it left off.
  }

  *type_id = a.Load32(next + kBlockTypeId);
  // More records than the used space can hold means the links loop.
  if (count > a.UsedBytes() / 24) {
    a.MarkCorruptConst(true);
    return kReferenceNull;
  }
  record_count_.fetch_add(1, std::memory_order_acq_rel);
  // The data size excludes the header; the type is read only after this caller has won the record.
  if (data_size) *data_size = a.Load32(next + kBlockSize) - kBlockHeaderSize;
  return next;
}

PersistentMemoryAllocator::Reference
PersistentMemoryAllocator::BlockIterator::NextOfType(uint32_t type_id,
                                                     size_t* data_size) {
  // Skips records of other types and returns null at the queue's current end; a later call can
  // find blocks published since.
  while (true) {
    uint32_t found_type;
    size_t found_size;
    const Reference reference = Next(&found_type, &found_size);
    if (!reference) return kReferenceNull;
    if (found_type == type_id) {
      if (data_size) *data_size = found_size;
      return reference;
    }
  }
}

// --- Deferred blocks --------------------------------------------------------

PersistentMemoryAllocator::DeferredBlock::DeferredBlock(
    PersistentMemoryAllocator* allocator, uint32_t type_id, uint32_t size,
    uint32_t offset, uint32_t* reference_slot)
    : allocator_(allocator), type_id_(type_id), size_(size), offset_(offset),
      reference_slot_(reference_slot) {}

PersistentMemoryAllocator::Reference
PersistentMemoryAllocator::DeferredBlock::reference() const {
  // Zero means the block has not been allocated yet.
  return std::atomic_ref<uint32_t>(*reference_slot_)
      .load(std::memory_order_acquire);
}

std::span<uint8_t> PersistentMemoryAllocator::DeferredBlock::Get() const {
  std::atomic_ref<uint32_t> slot(*reference_slot_);
  uint32_t reference = slot.load(std::memory_order_acquire);
  const bool found = reference != 0;
  bool race = false;
  if (!found) {
    // Allocation happens outside the slot exchange, so two threads may each allocate, and only one
    // reference is kept.
    reference = allocator_->AllocateBlock(size_, type_id_);
    if (!reference) return {};
    uint32_t expected = 0;
    if (!slot.compare_exchange_strong(expected, reference,
                                      std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      // Another thread stored its block first; ours is abandoned.
      allocator_->RetypeBlock(reference, 0, type_id_, false);
      // The losing block is retyped to 0 only if it still has type_id_, and the winner's
      // reference, left in expected by the failed exchange, is used instead.
      reference = expected;
      race = true;
    }
  }
  // Resolving with type and size rejects a slot holding a damaged reference; the span skips the
  // first offset_ bytes, e.g. size 64 and offset 8 give 56 bytes.
  if (auto* data = static_cast<uint8_t*>(
          allocator_->ResolveBlock(reference, type_id_, size_))) {
    return {data + offset_, size_ - offset_};
  }
  // A slot holding a block cookie is a sign of memory written over.
  std::string before = "N/A";
  std::string after = "N/A";
  // Only in that case are the words next to the slot read, to report what surrounds it.
  if (reference == kBlockCookieAllocated) {
    before = std::to_string(std::atomic_ref<uint32_t>(reference_slot_[-1])
                                .load(std::memory_order_relaxed));
    after = std::to_string(std::atomic_ref<uint32_t>(reference_slot_[1])
                               .load(std::memory_order_relaxed));
  }
  SetDeferredKeys(before, after, found, race);
  // with_block makes the dump try the block once more and show its fields or "unknown".
  allocator_->DumpWithoutCrashing(reference, type_id_, size_, true);
  return {};
}

// --- Variants ---------------------------------------------------------------

// static
PersistentMemoryAllocator::Memory
LocalMemoryAllocator::AllocateLocalMemory(size_t size) {
  // Reserves and commits zeroed pages; if that fails, heap memory is zeroed by hand because the
  // constructor treats a nonzero header as damage.
  void* address =
      win32::VirtualAlloc(nullptr, size, win32::MEM_RESERVE | win32::MEM_COMMIT,
                          win32::PAGE_READWRITE);
  if (address) return {address, MEM_VIRTUAL};
  void* block = nullptr;
  if (TryMalloc(size, &block)) {
    std::memset(block, 0, size);
    return {block, MEM_MALLOC};
  }
  // A null base then fails the constructor's CHECK.
  return {nullptr, MEM_EXTERNAL};
}

LocalMemoryAllocator::LocalMemoryAllocator(size_t size, uint64_t id,
                                           std::string_view name)
    : PersistentMemoryAllocator(AllocateLocalMemory(size), size, 0, id, name,
                                kReadWrite) {}

LocalMemoryAllocator::~LocalMemoryAllocator() {
  // Releases the memory the same way it was obtained.
  if (mem_type_ == MEM_MALLOC)
    UncheckedFree(mem_base_);
  else
    win32::VirtualFree(mem_base_, 0, win32::MEM_RELEASE);
}

// A max_size of zero uses the whole file length; the file object moves into the member only after
// the base constructor has used its data.
FileBackedMemoryAllocator::FileBackedMemoryAllocator(
    std::unique_ptr<MemoryMappedFile> file, size_t max_size, uint64_t id,
    std::string_view name, AccessMode access_mode)
    : PersistentMemoryAllocator(Memory{file->data(), MEM_FILE},
                                max_size ? max_size : file->length(), 0, id,
                                name, access_mode),
      mapped_file_(std::move(file)) {}

FileBackedMemoryAllocator::~FileBackedMemoryAllocator() = default;

// static
bool FileBackedMemoryAllocator::IsMappedFileUsable(const MemoryMappedFile& file,
                                                   bool read_only) {
  // A page size of 0 skips the page check.
  return IsMemoryAcceptable(file.data(), file.length(), 0, read_only);
}

void FileBackedMemoryAllocator::FlushPartial(size_t length, bool sync) {
  // A read-only mapping is never written, so there is nothing to flush.
  if (IsReadonly()) return;
  std::optional<ScopedBlockingCall> sync_scope;
  // sync only adds an outer blocking scope; the same flush of the first length bytes is issued in
  // both cases.
  if (sync) {
    sync_scope.emplace(
        Location::Current("FlushPartial", kSourceFile, kFlushSyncLine),
        BlockingType::kMayBlock);
  }
  ScopedBlockingCall scope(
      Location::Current("FlushPartial", kSourceFile, kFlushLine),
      BlockingType::kMayBlock);
  win32::FlushViewOfFile(mem_base_, length);
}

}  // namespace base

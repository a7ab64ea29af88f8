// The crash handler's analysis of crashes caught by the browser's sampling
// guarded allocator (either flavour) or its lightweight use-after-free
// detector. Nothing read from the crashed process is trusted: every record
// is copied out through the snapshot's memory reader and checked first.
#ifndef COMPONENTS_ZVK_ASAN_CRASH_HANDLER_CRASH_HANDLER_H_
#define COMPONENTS_ZVK_ASAN_CRASH_HANDLER_CRASH_HANDLER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "deps/crashpad/minidump/user_stream_data_source.h"

namespace crashpad {
class ProcessSnapshot;
}

namespace zvk_asan {

class Crash;
class Crash_AllocationInfo;
struct GuardedAllocatorState;
struct SlotTraceInfo;
struct UafDetectorState;

inline constexpr uint32_t kGuardedAllocationCrashStreamType = 0x4B6B0004;

// Adds a stream with the analysis to the report of a crash that one of the
// allocators explains; none otherwise.
class GuardedAllocationCrashStreamSource
    : public crashpad::UserStreamDataSource {
 public:
  GuardedAllocationCrashStreamSource();
  ~GuardedAllocationCrashStreamSource() override;

  std::unique_ptr<crashpad::MinidumpUserExtensionStreamDataSource>
  ProduceStreamData(crashpad::ProcessSnapshot* snapshot) override;
};

// The results recorded per allocator into
// "Security.ZvkAsan.CrashAnalysisResult.{Malloc,Corvane}".
enum class AnalysisResult : int {
  kGuardedAllocatorCrash = 1,
  kNoProcessMemory = 2,
  kStateUnreadable = 3,
  kStateImplausible = 4,
  kNoContext = 6,
  kContextNot64Bit = 7,
  kBadSlot = 8,
  kMetadataUnreadable = 9,
  kBadMetadataIndex = 10,
  kOutdatedMetadataIndex = 11,
  kSlotTableUnreadable = 12,
  kDetectorCrash = 13,
  kDetectorMetadataUnreadable = 14,
  kDetectorIdInvalid = 15,
  kDetectorContextNotX86_64 = 16,
  kDetectorConflictingIds = 17,
};

class GuardedAllocationCrashAnalyzer {
 public:
  // Fills `crash`; true when a crash was attributed.
  static bool Analyze(const crashpad::ProcessSnapshot& snapshot, Crash* crash);

  // The address in the annotation of that name, 0 for none.
  static uint64_t
  FindAnnotatedAddress(const crashpad::ProcessSnapshot& snapshot,
                       std::string_view name);
  static bool
  ReadGuardedAllocatorState(const crashpad::ProcessSnapshot& snapshot,
                            std::string_view name, int allocator,
                            GuardedAllocatorState* state);
  static bool AnalyzeGuardedAllocator(const crashpad::ProcessSnapshot& snapshot,
                                      std::string_view name, int allocator,
                                      Crash* crash);
  static bool ReadDetectorState(const crashpad::ProcessSnapshot& snapshot,
                                UafDetectorState* state);
  static bool AnalyzeDetectorCrash(const crashpad::ProcessSnapshot& snapshot,
                                   Crash* crash);

  static void FillAllocationInfo(const uint8_t* pool, size_t offset,
                                 const SlotTraceInfo& info,
                                 Crash_AllocationInfo* out, size_t pool_size);
  // Decodes a packed trace into at most `capacity` frames; 0 for a
  // malformed trace.
  static size_t UnpackStackTrace(const uint8_t* bytes, size_t length,
                                 uint64_t* out, size_t capacity);

  static void RecordAnalysisResult(int allocator, AnalysisResult result);
};

}  // namespace zvk_asan

#endif  // COMPONENTS_ZVK_ASAN_CRASH_HANDLER_CRASH_HANDLER_H_

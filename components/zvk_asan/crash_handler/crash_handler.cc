/*
 * Analyzes a crash snapshot for faults caught by the guarded allocators or by the lightweight
 * use-after-free detector, and emits the findings as a Crash protobuf in a minidump user stream.
 * Analyze tries the malloc allocator, then corvane, then the detector. Each locates its state
 * record through a module annotation that holds a hex address, reads and checks it through
 * ReadState, and then reads its metadata arrays from process memory. A matching record supplies
 * the allocation address and size plus packed stack traces, which UnpackStackTrace decodes. Each
 * outcome is counted in one of two linear histograms chosen by allocator.
 */
#include "components/zvk_asan/crash_handler/crash_handler.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/strings/string_number_conversions.h"
#include "components/zvk_asan/common/allocator_state.h"
#include "components/zvk_asan/crash_handler/crash.pb.h"
#include "deps/crashpad/snapshot/process_snapshot.h"

namespace zvk_asan {

namespace {

// For this code the exception's second code is the faulting address.
constexpr uint32_t kAccessViolation = 0xC0000005;
// An annotation with the right name but another type makes FindAnnotatedAddress return 0.
constexpr uint16_t kStringAnnotationType = 1;
constexpr char kMallocAnnotation[] = "zvk-asan-malloc";
constexpr char kCorvaneAnnotation[] = "zvk-asan-corvane";
constexpr char kDetectorAnnotation[] = "lightweight-uaf-detector";
// These numbers also index RecordAnalysisResult's two histogram slots, and they are cast directly
// to Crash::Allocator.
constexpr int kMallocAllocator = 0;
constexpr int kCorvaneAllocator = 1;
// Size of FillAllocationInfo's frame buffer; UnpackStackTrace stops after this many frames.
constexpr size_t kMaxStackFrames = 400;
// A 64-bit value takes at most 10 groups of 7 bits.
constexpr size_t kMaxVarintBytes = 10;
// Every AnalysisResult value must be below this histogram bound.
constexpr int kResultExclusiveMax = 18;

// Numbered to match the ErrorType values in allocator_state.h.
const char* ErrorTypeWord(int type) {
  switch (type) {
  case 0:
    return "heap-use-after-free";
  case 1:
    return "heap-buffer-underflow";
  case 2:
    return "heap-buffer-overflow";
  case 3:
    return "double-free";
  case 4:
    return "unknown";
  case 5:
    return "free-invalid-address";
  }
  return "unexpected error type";
}

const char* AllocatorWord(int allocator) {
  switch (allocator) {
  case kMallocAllocator:
    return "malloc";
  case kCorvaneAllocator:
    return "corvane";
  }
  return "unexpected allocator type";
}

std::string Hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%" PRIx64, value);
  return text;
}

// The faulting address of an access violation, 0 for any other exception.
uint64_t ExceptionAddress(const crashpad::ExceptionSnapshot& exception) {
  if (exception.Exception() == kAccessViolation &&
      exception.Codes().size() >= 2) {
    return exception.Codes()[1];
  }
  return 0;
}

// Copies `count` records of T at `address` out of the crashed process. The
// callers' plausibility tests bound `count` before anything is allocated.
template <typename T>
bool ReadArray(const crashpad::ProcessMemory& memory, uint64_t address,
               uint64_t count, std::vector<T>* out) {
  // Zero records skip the read. Because of the plausibility bounds, count × sizeof(T) stays small.
  out->resize(count);
  return count == 0 || memory.Read(address, count * sizeof(T), out->data());
}

// The common steps of reading a state record of the crashed process; the
// record's own plausibility test comes last.
template <typename State>
bool ReadState(const crashpad::ProcessSnapshot& snapshot, std::string_view name,
               int allocator, State* state) {
  const uint64_t address =
      GuardedAllocationCrashAnalyzer::FindAnnotatedAddress(snapshot, name);
  // An absent or unparsable annotation returns false without recording a result. The same holds
  // for a missing exception below.
  if (address == 0) return false;
  const crashpad::ExceptionSnapshot* exception = snapshot.Exception();
  if (!exception) return false;
  const crashpad::CPUContext* context = exception->Context();
  if (!context) {
    GuardedAllocationCrashAnalyzer::RecordAnalysisResult(
        allocator, AnalysisResult::kNoContext);
    return false;
  }
  if (!context->Is64Bit()) {
    GuardedAllocationCrashAnalyzer::RecordAnalysisResult(
        allocator, AnalysisResult::kContextNot64Bit);
    return false;
  }
  const crashpad::ProcessMemory* memory = snapshot.Memory();
  if (!memory) {
    GuardedAllocationCrashAnalyzer::RecordAnalysisResult(
        allocator, AnalysisResult::kNoProcessMemory);
    return false;
  }
  // Copies the raw bytes of the record. The header's size assertions tie State to the layout in
  // the crashed process.
  if (!memory->Read(address, sizeof(State), state)) {
    GuardedAllocationCrashAnalyzer::RecordAnalysisResult(
        allocator, AnalysisResult::kStateUnreadable);
    return false;
  }
  // The analyzers later dereference Exception(), Context() and Memory() without checking them,
  // because these checks have passed.
  if (!state->IsPlausible()) {
    GuardedAllocationCrashAnalyzer::RecordAnalysisResult(
        allocator, AnalysisResult::kStateImplausible);
    return false;
  }
  return true;
}

bool HasTraceInfo(const SlotTraceInfo& info) {
  // A side counts as recorded if it has either a thread or trace bytes.
  return info.thread_id != 0 || info.trace_length != 0;
}

}  // namespace

GuardedAllocationCrashStreamSource::GuardedAllocationCrashStreamSource() =
    default;
GuardedAllocationCrashStreamSource::~GuardedAllocationCrashStreamSource() =
    default;

std::unique_ptr<crashpad::MinidumpUserExtensionStreamDataSource>
GuardedAllocationCrashStreamSource::ProduceStreamData(
    crashpad::ProcessSnapshot* snapshot) {
  // A null snapshot, or a crash no analyzer claims, produces no stream.
  if (!snapshot) return nullptr;
  Crash crash;
  GuardedAllocationCrashAnalyzer::Analyze(*snapshot, &crash);
  // Every attributing path sets this field, the failed ones included.
  if (!crash.has_missing_metadata()) return nullptr;

  // True means the crash was attributed but no matching record was recovered.
  if (crash.missing_metadata()) {
    LOG(ERROR) << "Detected ZVK-ASan crash with missing metadata.";
  } else {
    LOG(ERROR) << "Detected ZVK-ASan crash for allocation at 0x"
               << Hex(crash.allocation_address()) << " ("
               << AllocatorWord(crash.allocator()) << ") of type "
               << ErrorTypeWord(crash.error_type());
  }
  if (crash.has_free_invalid_address()) {
    LOG(ERROR) << "Invalid address passed to free() is "
               << Hex(crash.free_invalid_address());
  }
  if (crash.has_internal_error()) {
    LOG(ERROR) << "Experienced internal error: " << crash.internal_error();
  }

  std::string data;
  // If serialization fails, an empty stream is still emitted.
  if (!crash.SerializeToString(&data)) data.clear();
  return std::make_unique<crashpad::BufferedUserStream>(
      kGuardedAllocationCrashStreamType, std::move(data));
}

// static
bool GuardedAllocationCrashAnalyzer::Analyze(
    const crashpad::ProcessSnapshot& snapshot, Crash* crash) {
  // Evaluation stops at the first analyzer that returns true. Each one returns false only before
  // writing to the crash message, so the next analyzer starts with it empty.
  return AnalyzeGuardedAllocator(snapshot, kMallocAnnotation, kMallocAllocator,
                                 crash) ||
         AnalyzeGuardedAllocator(snapshot, kCorvaneAnnotation,
                                 kCorvaneAllocator, crash) ||
         AnalyzeDetectorCrash(snapshot, crash);
}

// static
uint64_t GuardedAllocationCrashAnalyzer::FindAnnotatedAddress(
    const crashpad::ProcessSnapshot& snapshot, std::string_view name) {
  for (const crashpad::ModuleSnapshot* module : snapshot.Modules()) {
    for (const crashpad::AnnotationSnapshot& annotation :
         module->AnnotationObjects()) {
      // Only the first annotation with this name is considered. A wrong type returns 0, even if a
      // later module holds a string one.
      if (annotation.name != name) continue;
      if (annotation.type != kStringAnnotationType) return 0;
      uint64_t address = 0;
      const std::string_view text(
          reinterpret_cast<const char*>(annotation.value.data()),
          annotation.value.size());
      // A value that does not parse as hex gives 0, the same as no annotation.
      return base::HexStringToUint64(text, &address) ? address : 0;
    }
  }
  return 0;
}

// static
bool GuardedAllocationCrashAnalyzer::ReadGuardedAllocatorState(
    const crashpad::ProcessSnapshot& snapshot, std::string_view name,
    int allocator, GuardedAllocatorState* state) {
  return ReadState(snapshot, name, allocator, state);
}

// static
bool GuardedAllocationCrashAnalyzer::AnalyzeGuardedAllocator(
    const crashpad::ProcessSnapshot& snapshot, std::string_view name,
    int allocator, Crash* crash) {
  GuardedAllocatorState state;
  if (!ReadGuardedAllocatorState(snapshot, name, allocator, &state))
    return false;

  const uint64_t exception_address = ExceptionAddress(*snapshot.Exception());
  // An allocator-reported double-free or invalid-free address wins over the faulting address.
  const uint64_t crash_address =
      state.double_free_address != 0    ? state.double_free_address
      : state.free_invalid_address != 0 ? state.free_invalid_address
                                        : exception_address;
  // An address outside the region is not this allocator's crash, so it returns false with nothing
  // recorded.
  if (crash_address == 0 || crash_address < state.region_base ||
      crash_address >= state.region_end) {
    return false;
  }

  crash->set_detection_mode(Crash::CLASSIC);
  crash->set_region_start(state.region_base);
  crash->set_region_size(state.region_end - state.region_base);
  if (state.free_invalid_address != 0)
    crash->set_free_invalid_address(state.free_invalid_address);
  // Set to true up front so that every early return below still leaves the field set, which
  // ProduceStreamData requires before it emits a stream.
  crash->set_missing_metadata(true);
  crash->set_allocator(static_cast<Crash::Allocator>(allocator));

  const crashpad::ProcessMemory& memory = *snapshot.Memory();
  std::vector<SlotRecord> metadata;
  if (!ReadArray(memory, state.metadata_address, state.metadata_count,
                 &metadata)) {
    crash->set_internal_error("Failed to read metadata.");
    RecordAnalysisResult(allocator, AnalysisResult::kMetadataUnreadable);
    // Returns true: the crash is attributed even though its metadata could not be read.
    return true;
  }
  std::vector<uint16_t> slot_to_metadata;
  if (!ReadArray(memory, state.slot_to_metadata_address, state.reserved_slots,
                 &slot_to_metadata)) {
    crash->set_internal_error("Failed to read slot_to_metadata.");
    RecordAnalysisResult(allocator, AnalysisResult::kSlotTableUnreadable);
    return true;
  }

  size_t index = 0;
  std::string error;
  const GuardedAllocatorState::LookUpResult result = state.LookUpMetadata(
      crash_address, metadata.data(), slot_to_metadata.data(), &index, &error);
  // kFound and kNoMetadata record nothing here and both reach kGuardedAllocatorCrash below. For
  // kNoMetadata, missing_metadata stays true.
  switch (result) {
  case GuardedAllocatorState::LookUpResult::kBadSlot:
    RecordAnalysisResult(allocator, AnalysisResult::kBadSlot);
    break;
  case GuardedAllocatorState::LookUpResult::kOutdatedIndex:
    RecordAnalysisResult(allocator, AnalysisResult::kOutdatedMetadataIndex);
    break;
  case GuardedAllocatorState::LookUpResult::kBadMetadataIndex:
    RecordAnalysisResult(allocator, AnalysisResult::kBadMetadataIndex);
    break;
  default:
    break;
  }
  // Only the three failing results fill `error`; they return with missing_metadata still true.
  if (!error.empty()) {
    crash->set_internal_error(error);
    return true;
  }
  if (result == GuardedAllocatorState::LookUpResult::kFound) {
    const SlotRecord& record = metadata[index];
    crash->set_missing_metadata(false);
    // A stored allocation trace counts as allocated, and a stored deallocation trace as
    // deallocated. ErrorType values cast directly to Crash::ErrorType.
    crash->set_error_type(static_cast<Crash::ErrorType>(
        state.ClassifyError(crash_address, record.alloc_info.trace_collected,
                            record.dealloc_info.trace_collected)));
    crash->set_allocation_address(record.alloc_address);
    crash->set_allocation_size(record.alloc_size);
    if (HasTraceInfo(record.alloc_info)) {
      FillAllocationInfo(record.trace_pool, 0, record.alloc_info,
                         crash->mutable_allocation_info(),
                         SlotRecord::kTracePoolSize);
    }
    if (HasTraceInfo(record.dealloc_info)) {
      // The deallocation trace follows the allocation trace in the pool, so it starts at the
      // allocation trace's length.
      FillAllocationInfo(record.trace_pool, record.alloc_info.trace_length,
                         record.dealloc_info,
                         crash->mutable_deallocation_info(),
                         SlotRecord::kTracePoolSize);
    }
  }
  RecordAnalysisResult(allocator, AnalysisResult::kGuardedAllocatorCrash);
  return true;
}

// static
bool GuardedAllocationCrashAnalyzer::ReadDetectorState(
    const crashpad::ProcessSnapshot& snapshot, UafDetectorState* state) {
  // Detector outcomes are counted under the corvane histogram.
  return ReadState(snapshot, kDetectorAnnotation, kCorvaneAllocator, state);
}

// static
bool GuardedAllocationCrashAnalyzer::AnalyzeDetectorCrash(
    const crashpad::ProcessSnapshot& snapshot, Crash* crash) {
  UafDetectorState state;
  if (!ReadDetectorState(snapshot, &state)) return false;

  // Mode 1 maps to BRP, 2 to RANDOM, and any other value to UNSPECIFIED.
  const Crash::Mode mode = state.mode == 1 ? Crash::LIGHTWEIGHT_DETECTOR_BRP
                           : state.mode == 2
                               ? Crash::LIGHTWEIGHT_DETECTOR_RANDOM
                               : Crash::UNSPECIFIED;
  // Failures after the state is read still claim the crash: they mark metadata missing, store the
  // text, count the result, and return true so that Analyze stops.
  auto detector_error = [&](const char* text, AnalysisResult result) {
    crash->set_detection_mode(mode);
    crash->set_missing_metadata(true);
    crash->set_internal_error(text);
    RecordAnalysisResult(kCorvaneAllocator, result);
    return true;
  };

  std::vector<UafDetectorRecord> records;
  if (!ReadArray(*snapshot.Memory(), state.metadata_address,
                 state.metadata_count, &records)) {
    return detector_error("Failed to read lightweight metadata.",
                          AnalysisResult::kDetectorMetadataUnreadable);
  }

  const crashpad::ExceptionSnapshot& exception = *snapshot.Exception();
  const crashpad::CPUContext& context = *exception.Context();
  // The registers are only read from an x86-64 context. Any other context returns false after
  // recording the result.
  if (context.architecture() != crashpad::kCPUArchitectureX86_64 ||
      !context.x86_64()) {
    RecordAnalysisResult(kCorvaneAllocator,
                         AnalysisResult::kDetectorContextNotX86_64);
    return false;
  }

  // Only an access whose address the processor could not report (as for a
  // non-canonical pointer) can have gone through a poisoned pointer, which
  // then sits in some register.
  const bool unreported_address = exception.Exception() == kAccessViolation &&
                                  exception.Codes().size() >= 2 &&
                                  exception.Codes()[1] == ~uint64_t{0};
  bool poison_seen = false;
  std::optional<uint32_t> found_id;
  if (unreported_address) {
    for (uint64_t value : context.x86_64()->registers) {
      if ((value >> 48) != UafDetectorState::kPoisonMarker) continue;
      poison_seen = true;
      // Casting the value shifted right by 16 keeps bits 16-47. For example, 0xEFED0000002A0000
      // yields identifier 0x2A.
      const auto id = static_cast<uint32_t>(value >> 16);
      // A poisoned value whose identifier names no live record is skipped, but it still counts as
      // poison seen.
      if (!state.HasMetadataId(id, records.data())) continue;
      if (!found_id) {
        found_id = id;
      } else if (*found_id != id) {
        return detector_error("Found conflicting lightweight metadata IDs.",
                              AnalysisResult::kDetectorConflictingIds);
      }
    }
  }
  // With no poisoned register, or with the address reported, the crash is not the detector's, and
  // the function returns false with nothing recorded.
  if (!poison_seen) return false;
  if (!found_id) {
    return detector_error(
        "The computed lightweight metadata index was invalid or outdated.",
        AnalysisResult::kDetectorIdInvalid);
  }

  const UafDetectorRecord& record =
      state.RecordForId(*found_id, records.data());
  crash->set_detection_mode(mode);
  crash->set_missing_metadata(false);
  crash->set_allocator(Crash::CORVANE);
  crash->set_error_type(Crash::USE_AFTER_FREE);
  crash->set_allocation_address(record.alloc_address);
  crash->set_allocation_size(record.alloc_size);
  if (HasTraceInfo(record.dealloc_info)) {
    // The detector's pool holds only the deallocation trace, which starts at offset 0.
    FillAllocationInfo(record.trace_pool, 0, record.dealloc_info,
                       crash->mutable_deallocation_info(),
                       UafDetectorRecord::kTracePoolSize);
  }
  RecordAnalysisResult(kCorvaneAllocator, AnalysisResult::kDetectorCrash);
  return true;
}

// static
void GuardedAllocationCrashAnalyzer::FillAllocationInfo(
    const uint8_t* pool, size_t offset, const SlotTraceInfo& info,
    Crash_AllocationInfo* out, size_t pool_size) {
  if (info.thread_id != 0) out->set_thread_id(info.thread_id);
  // The subtraction runs only after the length is known to fit in the pool, so it cannot wrap. For
  // example, with a 400-byte pool, an offset of 150 and a length of 300 fail, since 150 > 100.
  if (info.trace_length == 0 || info.trace_collected != 1 ||
      info.trace_length > pool_size || offset > pool_size - info.trace_length) {
    return;
  }
  uint64_t frames[kMaxStackFrames];
  const size_t count = UnpackStackTrace(pool + offset, info.trace_length,
                                        frames, kMaxStackFrames);
  // A malformed trace keeps only the thread id.
  if (count == 0) return;
  out->mutable_stack_frames()->Add(frames, frames + count);
}

// static
size_t GuardedAllocationCrashAnalyzer::UnpackStackTrace(const uint8_t* bytes,
                                                        size_t length,
                                                        uint64_t* out,
                                                        size_t capacity) {
  // Each entry is a little-endian base-128 varint holding a zigzag-encoded value. The first entry
  // is an absolute address, and each later one is a difference from the previous frame.
  size_t count = 0;
  size_t position = 0;
  uint64_t previous = 0;
  while (count < capacity && position < length) {
    uint64_t value = 0;
    size_t used = 0;
    while (true) {
      // A varint that runs past the end or beyond 10 bytes rejects the whole trace, returning 0.
      if (used == kMaxVarintBytes || position + used >= length) return 0;
      const uint8_t byte = bytes[position + used];
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * used);
      ++used;
      if ((byte & 0x80) == 0) break;
    }
    position += used;
    // Zigzag decoding: 4 gives 2 ^ 0 = 2, and 3 gives 1 ^ all-ones = -2.
    const uint64_t difference = (value >> 1) ^ (~(value & 1) + 1);
    // For example, the bytes C8 01 03 decode to 200 and 3, which give the differences 100 and -2
    // and so the frames 100 and 98. Later sums wrap modulo 2^64.
    previous = count == 0 ? difference : previous + difference;
    out[count++] = previous;
  }
  return count;
}

// static
void GuardedAllocationCrashAnalyzer::RecordAnalysisResult(
    int allocator, AnalysisResult result) {
  // Each allocator's histogram is fetched once and cached. The acquire load pairs with the release
  // store, so another thread sees a complete histogram.
  static std::atomic<base::HistogramBase*> histograms[2];
  static constexpr const char* kNames[2] = {
      "Security.ZvkAsan.CrashAnalysisResult.Malloc",
      "Security.ZvkAsan.CrashAnalysisResult.Corvane"};
  // Other allocator values are ignored, which keeps the index within the two-element arrays.
  if (allocator != kMallocAllocator && allocator != kCorvaneAllocator) return;
  base::HistogramBase* histogram =
      histograms[allocator].load(std::memory_order_acquire);
  if (!histogram) {
    // Values 1 through 17 get their own buckets, with 19 buckets in all.
    histogram = base::LinearHistogram::FactoryGet(
        kNames[allocator], 1, kResultExclusiveMax, kResultExclusiveMax + 1,
        base::HistogramBase::kTargetedFlag);
    histograms[allocator].store(histogram, std::memory_order_release);
  }
  histogram->Add(static_cast<int>(result));
}

}  // namespace zvk_asan

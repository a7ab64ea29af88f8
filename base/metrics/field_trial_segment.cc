/*
 * Adapts a PersistentMemoryAllocator to FieldTrialSegment: records are allocator blocks tagged
 * with FieldTrialRecord::kTypeId, and a record's reference is the allocator's block reference.
 */
#include "base/metrics/field_trial_segment.h"

#include "base/metrics/persistent_memory_allocator.h"

namespace base {

PersistentFieldTrialSegment::PersistentFieldTrialSegment(
    PersistentMemoryAllocator* allocator)
    : allocator_(allocator) {}

PersistentFieldTrialSegment::~PersistentFieldTrialSegment() = default;

bool PersistentFieldTrialSegment::IsReadOnly() const {
  return allocator_->IsReadonly();
}

uint32_t PersistentFieldTrialSegment::AllocateRecord(size_t size) {
  return allocator_->AllocateBlock(size, FieldTrialRecord::kTypeId);
}

std::span<uint8_t>
PersistentFieldTrialSegment::ResolveRecord(uint32_t reference) {
  size_t data_size = 0;
  // Asks for a block of the record type of at least kHeadSize bytes; a failure yields an empty
  // span, which callers treat as no record.
  void* data =
      allocator_->ResolveBlock(reference, FieldTrialRecord::kTypeId,
                               FieldTrialRecord::kHeadSize, &data_size);
  if (!data) return {};
  return {static_cast<uint8_t*>(data), data_size};
}

void PersistentFieldTrialSegment::PublishRecord(uint32_t reference) {
  allocator_->PublishBlock(reference);
}

}  // namespace base

/*
 * Implements field trials whose group is fixed at the default on first use, and a registry that
 * reports each trial's group once. A group choice flows from FieldTrial::ChooseGroup to
 * FieldTrialRegistry::OnGroupChosen. Under the registry's lock, OnGroupChosen marks the trial
 * reported and then either writes its record into the segment or sets the record's activated word.
 * It then calls the observers outside the lock. ReadParams parses a record back, checking each
 * length against the block.
 */
#include "base/metrics/field_trial.h"

#include <cstring>
#include <utility>

#include "base/metrics/field_trial_params.h"
#include "base/pickle.h"

namespace base {

namespace {

// The installed registry, or null; read with acquire ordering so that whatever was done to a
// registry before it was installed is visible once its pointer is seen.
std::atomic<FieldTrialRegistry*> g_registry{nullptr};

// Matches the first 16 bytes of a record in memory order; activated is the word that OnGroupChosen
// sets to 1.
struct RecordHead {
  uint32_t activated;
  uint32_t reserved;
  uint64_t pickle_size;
};
static_assert(sizeof(RecordHead) == FieldTrialRecord::kHeadSize);

}  // namespace

FieldTrial::FieldTrial(std::string trial_name, int divisor,
                       std::string default_group_name, bool low_anonymity)
    : trial_name_(std::move(trial_name)), divisor_(divisor),
      default_group_name_(std::move(default_group_name)),
      low_anonymity_(low_anonymity) {}

FieldTrial::~FieldTrial() = default;

void FieldTrial::FinalizeGroupChoice() {
  // -1 means no group yet, so later calls keep the first choice.
  if (group_ != -1) return;
  accumulated_group_probability_ = divisor_;
  group_ = 0;
  // An empty default name becomes "0", the number of group 0.
  group_name_ = default_group_name_.empty() ? std::to_string(group_)
                                            : default_group_name_;
}

void FieldTrial::ChooseGroup() {
  FinalizeGroupChoice();
  // Runs on every use; OnGroupChosen drops repeats, so GroupName can be called freely.
  if (registered_) FieldTrialRegistry::OnGroupChosen(this);
}

const std::string& FieldTrial::GroupName() {
  ChooseGroup();
  return group_name_;
}

bool FieldTrial::ReadParamsFromRecord(FieldTrialParams* params) const {
  FieldTrialRegistry* registry = FieldTrialRegistry::GetInstance();
  if (!registry) return false;
  // Holds the lock that guards record_reference_ while it is read and resolved.
  AutoLock hold(registry->lock_);
  if (!registry->segment_ || record_reference_ == 0) return false;
  const std::span<uint8_t> record =
      registry->segment_->ResolveRecord(record_reference_);
  if (record.size() < FieldTrialRecord::kHeadSize) return false;
  return FieldTrialRecord::ReadParams(record, params);
}

// static
bool FieldTrialRecord::ReadParams(std::span<const uint8_t> record,
                                  FieldTrialParams* params) {
  if (record.size() < kHeadSize) return false;
  RecordHead head;
  std::memcpy(&head, record.data(), sizeof(head));
  // Compared against what is left after the head, so that a huge stored
  // size cannot wrap the sum and send the reader past the block.
  if (head.pickle_size > record.size() - kHeadSize) return false;
  PickleIterator iter(record.subspan(kHeadSize, head.pickle_size));
  const char* data = nullptr;
  size_t length = 0;
  bool overridden = false;
  // The trial name and group name are read and discarded; the overridden flag must also be present
  // for the record to count.
  if (!iter.ReadData(&data, &length) || !iter.ReadData(&data, &length) ||
      !iter.ReadBool(&overridden)) {
    return false;
  }
  while (true) {
    const char* name = nullptr;
    size_t name_length = 0;
    const char* value = nullptr;
    size_t value_length = 0;
    const bool has_name = iter.ReadData(&name, &name_length);
    const bool has_value = has_name && iter.ReadData(&value, &value_length);
    // Example: after the pair a=1, reading "b" with nothing after it returns false, while running
    // out right after a value returns true.
    if (!has_value) {
      // The list ends cleanly only where a name would start.
      return !has_name || name_length == 0;
    }
    (*params)[std::string(name, name_length)] =
        std::string(value, value_length);
  }
}

FieldTrialRegistry::FieldTrialRegistry(FieldTrialSegment* segment)
    : segment_(segment) {}

FieldTrialRegistry::~FieldTrialRegistry() = default;

// static
FieldTrialRegistry* FieldTrialRegistry::GetInstance() {
  return g_registry.load(std::memory_order_acquire);
}

// static
FieldTrialRegistry*
FieldTrialRegistry::SetInstanceForTesting(FieldTrialRegistry* registry) {
  return g_registry.exchange(registry, std::memory_order_acq_rel);
}

void FieldTrialRegistry::Register(FieldTrial* trial) {
  AutoLock hold(lock_);
  trial->registered_ = true;
}

void FieldTrialRegistry::AddObserver(Observer* observer) {
  AutoLock hold(lock_);
  observers_.push_back(observer);
}

void FieldTrialRegistry::AddObserverIncludingLowAnonymity(Observer* observer) {
  AutoLock hold(lock_);
  low_anonymity_observers_.push_back(observer);
}

// static
void FieldTrialRegistry::OnGroupChosen(FieldTrial* trial) {
  FieldTrialRegistry* registry = GetInstance();
  if (!registry) return;
  std::vector<Observer*> observers;
  std::vector<Observer*> low_anonymity_observers;
  {
    AutoLock hold(registry->lock_);
    // Returns before the counter is raised, so repeated calls leave notifications_in_progress_
    // balanced.
    if (trial->group_reported_) return;
    trial->group_reported_ = true;
    // Raised under the lock and lowered after the last observer returns, so a nonzero value means
    // observers may still be running.
    registry->notifications_in_progress_.fetch_add(1,
                                                   std::memory_order_relaxed);
    FieldTrialSegment* segment = registry->segment_;
    if (segment && !segment->IsReadOnly()) {
      if (trial->record_reference_ == 0) {
        // group_reported_ was set above, so the record written here starts with activated 1.
        WriteFieldTrialRecord(segment, trial);
      } else {
        const std::span<uint8_t> record =
            segment->ResolveRecord(trial->record_reference_);
        if (record.size() >= FieldTrialRecord::kHeadSize) {
          // A record written before the group was reported has activated 0; this sets it in place.
          const uint32_t activated = 1;
          std::memcpy(record.data(), &activated, sizeof(activated));
        }
      }
    }
    // Copied under the lock and called after it is released, so an observer may add observers
    // without deadlocking on the lock.
    observers = registry->observers_;
    low_anonymity_observers = registry->low_anonymity_observers_;
  }
  // A low-anonymity trial reaches only the observers added to hear all trials.
  if (!trial->low_anonymity()) {
    for (Observer* observer : observers)
      observer->OnFieldTrialGroupFinalized(*trial, trial->group_name_);
  }
  for (Observer* observer : low_anonymity_observers)
    observer->OnFieldTrialGroupFinalized(*trial, trial->group_name_);
  registry->notifications_in_progress_.fetch_sub(1, std::memory_order_relaxed);
}

// static
void FieldTrialRegistry::WriteFieldTrialRecord(FieldTrialSegment* segment,
                                               FieldTrial* trial) {
  if (!segment || segment->IsReadOnly()) return;
  // Not ChooseGroup: this runs under the registry's lock, which reporting
  // the group would take again.
  trial->FinalizeGroupChoice();
  // A trial that already has a record keeps it, so repeated calls write a single record.
  if (trial->record_reference_ != 0) return;
  Pickle pickle;
  pickle.WriteString(trial->trial_name_);
  pickle.WriteString(trial->group_name_);
  pickle.WriteUInt32(trial->overridden_ ? 1 : 0);
  FieldTrialParams params;
  // Parameters come from the process-wide table and are written in name order, because it is a
  // std::map.
  TrialParamsRegistry::GetInstance()->GetParamsWithoutRecord(
      trial->trial_name_, trial->group_name_, &params);
  for (const auto& [name, value] : params) {
    pickle.WriteString(name);
    pickle.WriteString(value);
  }
  const uint32_t reference =
      segment->AllocateRecord(FieldTrialRecord::kHeadSize + pickle.size());
  if (reference == 0) return;  // No room: the trial stays without a record.
  const std::span<uint8_t> record = segment->ResolveRecord(reference);
  if (record.size() < FieldTrialRecord::kHeadSize + pickle.size()) return;
  // activated is 0 when this runs before the group is reported and 1 when it runs from
  // OnGroupChosen.
  const RecordHead head{trial->group_reported_ ? 1u : 0u, 0, pickle.size()};
  std::memcpy(record.data(), &head, sizeof(head));
  std::memcpy(record.data() + sizeof(head), pickle.data(), pickle.size());
  // Published only after the head and the pickle are in place.
  segment->PublishRecord(reference);
  trial->record_reference_ = reference;
}

}  // namespace base

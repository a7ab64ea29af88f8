// Field trials: named experiments with a chosen group. A registry of trials
// notifies observers when a group is chosen and can write each trial into a
// segment as a record, from which another process reads its group and
// parameters. The program creates neither trials nor a registry.
#ifndef BASE_METRICS_FIELD_TRIAL_H_
#define BASE_METRICS_FIELD_TRIAL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/synchronization/lock.h"

namespace base {

using FieldTrialParams = std::map<std::string, std::string>;

class FieldTrial {
 public:
  FieldTrial(std::string trial_name, int divisor,
             std::string default_group_name, bool low_anonymity = false);
  FieldTrial(const FieldTrial&) = delete;
  FieldTrial& operator=(const FieldTrial&) = delete;
  ~FieldTrial();

  // Chooses the group once (the default group; no probabilities are in use)
  // and tells a registry that knows the trial.
  void ChooseGroup();
  // The group name, choosing the group first.
  const std::string& GroupName();

  // The parameters of the trial's record in the registry's segment; false
  // without a segment or record, or for a damaged record.
  bool ReadParamsFromRecord(FieldTrialParams* params) const;

  const std::string& trial_name() const { return trial_name_; }
  int group() const { return group_; }
  bool group_reported() const { return group_reported_; }
  bool low_anonymity() const { return low_anonymity_; }
  uint32_t record_reference() const { return record_reference_; }

 private:
  friend class FieldTrialRegistry;

  // Picks the group without telling anyone.
  void FinalizeGroupChoice();

  const std::string trial_name_;
  const int divisor_;
  const std::string default_group_name_;
  int accumulated_group_probability_ = 0;
  int group_ = -1;
  std::string group_name_;
  bool overridden_ = false;
  bool group_reported_ = false;  // guarded by the registry's lock
  bool registered_ = false;
  uint32_t record_reference_ = 0;  // guarded by the registry's lock
  const bool low_anonymity_;
};

// Where field-trial records live: blocks of one type in a shared segment.
class FieldTrialSegment {
 public:
  virtual ~FieldTrialSegment() = default;
  virtual bool IsReadOnly() const = 0;
  // A new record block of `size` bytes; 0 when the segment has no room.
  virtual uint32_t AllocateRecord(size_t size) = 0;
  // The bytes of a record block of at least 16 bytes; empty when the
  // reference names none.
  virtual std::span<uint8_t> ResolveRecord(uint32_t reference) = 0;
  // Makes the record visible to readers.
  virtual void PublishRecord(uint32_t reference) = 0;
};

// A trial's record: a 16-byte head (activated word, reserved word, 64-bit
// pickle size) followed by a pickle of the trial name, group name,
// overridden flag and the group's parameters as name/value pairs.
struct FieldTrialRecord {
  static constexpr uint32_t kTypeId = 0xABA17E16;
  static constexpr size_t kHeadSize = 16;

  // Reads the parameters out of the record's bytes. False when the stored
  // pickle size does not fit the block, the head of the pickle is short, or
  // a name comes without a value.
  static bool ReadParams(std::span<const uint8_t> record,
                         FieldTrialParams* params);
};

class FieldTrialRegistry {
 public:
  class Observer {
   public:
    virtual ~Observer() = default;
    virtual void OnFieldTrialGroupFinalized(const FieldTrial& trial,
                                            const std::string& group_name) = 0;
  };

  // `segment` (or none) must outlive the registry.
  explicit FieldTrialRegistry(FieldTrialSegment* segment);
  FieldTrialRegistry(const FieldTrialRegistry&) = delete;
  FieldTrialRegistry& operator=(const FieldTrialRegistry&) = delete;
  ~FieldTrialRegistry();

  // The process-wide registry: none in this program.
  static FieldTrialRegistry* GetInstance();
  // Installs `registry` (null for none); returns the one before.
  static FieldTrialRegistry*
  SetInstanceForTesting(FieldTrialRegistry* registry);

  // Makes the trial known, so that choosing its group is reported here.
  void Register(FieldTrial* trial);
  // Observers of trials that are not low-anonymity, and of all trials.
  void AddObserver(Observer* observer);
  void AddObserverIncludingLowAnonymity(Observer* observer);

  // Reports the trial's group once: writes or activates its record and
  // tells the observers (outside the lock).
  static void OnGroupChosen(FieldTrial* trial);
  // Writes the trial's record into the segment, once per trial.
  static void WriteFieldTrialRecord(FieldTrialSegment* segment,
                                    FieldTrial* trial);

  int notifications_in_progress() const {
    return notifications_in_progress_.load(std::memory_order_relaxed);
  }

 private:
  friend class FieldTrial;

  Lock lock_;
  std::vector<Observer*> observers_;                // guarded by lock_
  std::vector<Observer*> low_anonymity_observers_;  // guarded by lock_
  std::atomic<int> notifications_in_progress_{0};
  FieldTrialSegment* const segment_;
};

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_H_

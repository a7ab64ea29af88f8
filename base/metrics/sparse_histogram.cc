/*
 * Implements a histogram that keeps a count for each exact sample value in two sample maps. The
 * unlogged map holds counts not yet reported, and the logged map holds those already reported.
 * FactoryGet finds the instance by name hash or creates it. It tries the persistent store first,
 * then falls back to heap maps, and lets the recorder settle races between creators. Recording
 * adds to the unlogged map under `lock_`. The snapshot methods copy counts, or move them from
 * unlogged to logged, so the two maps together always hold every count.
 */
#include "base/metrics/sparse_histogram.h"

#include "base/check.h"
#include "base/check_op.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/histogram_persistence.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/sample_map.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"

namespace base {

// static
HistogramBase* SparseHistogram::FactoryGet(std::string_view name,
                                           int32_t flags) {
  // Lookup and registration are keyed by the 64-bit hash, not the name string.
  const uint64_t hash = HashHistogramName(name);
  HistogramBase* histogram = StatisticsRecorder::FindHistogram(hash);
  if (!histogram) {
    // Only the upper 32 bits of the hash go to the record check.
    if (!StatisticsRecorder::ShouldRecordHistogram(
            static_cast<uint32_t>(hash >> 32))) {
      return DummyHistogram::GetInstance();
    }
    std::unique_ptr<HistogramBase> created;
    uint32_t reference = 0;
    PersistentHistogramStore* store = GetPersistentHistogramStore();
    if (store) {
      // The store may give back a histogram whose samples live in the store. `reference` then
      // names the record that has to be finished.
      created = store->CreateHistogramRecord(SPARSE_HISTOGRAM, name, hash, 0, 0,
                                             nullptr, flags, &reference);
    }
    if (!created) {
      reference = 0;
      // Both maps carry the hash as their id, which is where `name_hash()` gets its value. The
      // permanent name meets the rule that the name must outlive the histogram.
      created = CreateWithSamples(GetPermanentName(name),
                                  std::make_unique<SampleMap>(hash),
                                  std::make_unique<SampleMap>(hash));
      // Flags are cut to 16 bits. The persistent flag is cleared because these samples live on the
      // heap.
      created->SetFlags(static_cast<uint16_t>(flags) & ~kIsPersistentFlag);
    }
    HistogramBase* const candidate = created.get();
    // Another thread may have registered the same hash after the lookup. The recorder then deletes
    // `created`, and comparing with `candidate` shows whether it won.
    histogram =
        StatisticsRecorder::RegisterOrDeleteDuplicate(created.release());
    // The store is told whether the histogram from its record is the one that was kept.
    if (store && reference)
      store->FinishHistogramRecord(reference, histogram == candidate);
  }
  // A histogram of another type under this name is a mismatch. The mismatch is counted with the
  // low 32 bits of the hash as the sample, and the dummy is returned.
  if (histogram->GetHistogramType() == SPARSE_HISTOGRAM) return histogram;
  RecordSparseHistogram("Histogram.MismatchedConstructionArguments",
                        static_cast<Sample>(static_cast<uint32_t>(hash)));
  return DummyHistogram::GetInstance();
}

// static
HistogramBase* SparseHistogram::FactoryGet(const char* name, int32_t flags) {
  CHECK(name);
  return FactoryGet(std::string_view(name), flags);
}

// static
std::unique_ptr<HistogramBase>
SparseHistogram::CreateWithSamples(std::string_view name,
                                   std::unique_ptr<HistogramSamples> unlogged,
                                   std::unique_ptr<HistogramSamples> logged) {
  return std::unique_ptr<HistogramBase>(
      new SparseHistogram(name, std::move(unlogged), std::move(logged)));
}

SparseHistogram::SparseHistogram(std::string_view name,
                                 std::unique_ptr<HistogramSamples> unlogged,
                                 std::unique_ptr<HistogramSamples> logged)
    : HistogramBase(name), unlogged_(std::move(unlogged)),
      logged_(std::move(logged)) {
  // Both containers are required. Every method dereferences them without a check.
  CHECK(unlogged_);
  CHECK(logged_);
}

SparseHistogram::~SparseHistogram() = default;

// The hash is stored in the samples' id, not in a field of the histogram.
uint64_t SparseHistogram::name_hash() const { return unlogged_->id(); }

HistogramType SparseHistogram::GetHistogramType() const {
  return SPARSE_HISTOGRAM;
}

bool SparseHistogram::HasConstructionArguments(Sample, Sample, size_t) const {
  // A sparse histogram has no minimum, maximum or bucket count, so no arguments ever match.
  return false;
}

void SparseHistogram::AddCount(Sample value, int count) {
  // A count of zero or less stops the process.
  CHECK_GE(count, 1);
  {
    AutoLock hold(lock_);
    unlogged_->Accumulate(value, count);
  }
  // Callbacks run after the lock is released.
  if (StatisticsRecorder::have_active_callbacks()) FindAndRunCallbacks(value);
}

void SparseHistogram::AddSamples(const HistogramSamples& samples) {
  AutoLock hold(lock_);
  unlogged_->Add(samples);
}

bool SparseHistogram::AddSamplesFromPickle(PickleIterator* iterator) {
  AutoLock hold(lock_);
  return unlogged_->AddFromPickle(iterator);
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotSamples() const {
  // The snapshot is allocated before the lock is taken, so the lock covers only the copying.
  auto snapshot = std::make_unique<SampleMap>(unlogged_->id());
  AutoLock hold(lock_);
  snapshot->Add(*unlogged_);
  // The result is the total. For example, 3 unlogged and 5 logged counts of value 7 give 8.
  snapshot->Add(*logged_);
  return snapshot;
}

std::unique_ptr<HistogramSamples>
SparseHistogram::SnapshotUnloggedSamples() const {
  auto snapshot = std::make_unique<SampleMap>(unlogged_->id());
  AutoLock hold(lock_);
  snapshot->Add(*unlogged_);
  return snapshot;
}

void SparseHistogram::MarkSamplesAsLogged(const HistogramSamples& samples) {
  AutoLock hold(lock_);
  // Both steps run under one lock, so a concurrent snapshot never sees the counts in neither map
  // or in both.
  unlogged_->Subtract(samples);
  logged_->Add(samples);
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotDelta() {
  auto snapshot = std::make_unique<SampleMap>(unlogged_->id());
  AutoLock hold(lock_);
  // The extracted counts are added to `logged_`, so the snapshot holds only what was new and the
  // total stays the same.
  snapshot->Extract(*unlogged_);
  logged_->Add(*snapshot);
  return snapshot;
}

std::unique_ptr<HistogramSamples> SparseHistogram::SnapshotFinalDelta() const {
  auto snapshot = std::make_unique<SampleMap>(unlogged_->id());
  AutoLock hold(lock_);
  // Unlike SnapshotDelta, this copies without moving anything into `logged_`. It only records that
  // a final delta was taken, which is why the flag is mutable.
  final_delta_created_ = true;
  snapshot->Add(*unlogged_);
  return snapshot;
}

Value::Dict SparseHistogram::ToGraphDict() const {
  // SnapshotSamples takes the lock itself.
  return SnapshotSamples()->ToGraphDict(histogram_name(), flags());
}

Value::Dict SparseHistogram::GetParameters() const {
  Value::Dict parameters;
  // The only parameter is the type, since there is no range or bucket count.
  parameters.Set("type", HistogramTypeToString(GetHistogramType()));
  return parameters;
}

void SparseHistogram::SerializeInfoImpl(Pickle* pickle) const {
  const std::string_view name = histogram_name();
  // The serialized form is the raw name bytes followed by the flags as 32 bits.
  pickle->WriteData(name.data(), name.size());
  pickle->WriteUInt32(flags());
}

}  // namespace base

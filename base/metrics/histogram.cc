/*
 * Creates, finds and records bucketed histograms. The factory functions repair the arguments or
 * reject them with the shared dummy histogram and a dump without crashing. HistogramFactory then
 * looks the name's hash up, or builds the ranges, places the histogram in the persistent store or
 * on the heap, and registers it. If an existing histogram has a different kind or layout, it
 * returns the dummy. Samples are counted in the unlogged vector, and SnapshotDelta and
 * MarkSamplesAsLogged move counts into the logged vector.
 */
#include "base/metrics/histogram.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/histogram_functions.h"
#include "base/metrics/histogram_persistence.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/statistics_recorder.h"
#include "base/pickle.h"

namespace base {

namespace {

using Sample = HistogramBase::Sample;

// Names under this prefix count many distinct things and may exceed the
// bucket limit.
constexpr std::string_view kExemptNamePrefix = "Lumora.UseCount.";

// One below kSampleType_MAX, which both layouts always use as the last boundary, so the declared
// maximum stays below the overflow boundary.
constexpr Sample kLargestMaximum = HistogramBase::kSampleType_MAX - 1;
// Three buckets is the smallest layout with an underflow bucket, one in-range bucket and an
// overflow bucket: boundaries min and max fall between 0 and kSampleType_MAX.
constexpr size_t kMinimumBucketCount = 3;
constexpr char kHistogramSourceFile[] = "../../base/metrics/histogram.cc";
constexpr int kExponentialArgumentsLine = 767;
constexpr int kLinearArgumentsLine = 996;
constexpr int kMismatchLine = 289;

// The dump sites' program counters: the addresses tell the sites apart.
constinit char g_bad_arguments_site = 0;
constinit char g_mismatch_site = 0;

// Names that other components are known to reuse with other layouts; a
// mismatch on them is not worth a dump.
constexpr std::string_view kMismatchNoDumpNames[] = {
    "DevTools.IssueCreated",
    "DevTools.ActionTaken",
    "DevTools.DeveloperResourceLoaded",
    "DevTools.DeveloperResourceScheme",
    "DevTools.ExperimentEnabledAtLaunch",
    "DevTools.PanelShown",
};

// A redundant count this far from the bucket total is corruption; less may
// be concurrent recording.
constexpr int64_t kCountSlack = 5;

// Keeps the low 32 bits of the name hash as a sparse sample that identifies a misbehaving name;
// Build hands the high 32 bits to ShouldRecordHistogram instead.
Sample LowHalf(uint64_t hash) {
  return static_cast<Sample>(static_cast<uint32_t>(hash));
}

// Stops the process on a null name before it reaches std::string_view, whose construction from a
// null pointer is undefined.
const char* CheckedName(const char* name) {
  CHECK(name);
  return name;
}

// Builds one histogram: lookup first, then the layout, the placement
// (persistent store or heap) and the registration, then the check that an
// existing histogram has the requested kind and layout.
class HistogramFactory {
 public:
  HistogramFactory(std::string_view name, uint64_t name_hash,
                   HistogramType type, Sample minimum, Sample maximum,
                   size_t bucket_count, int32_t flags)
      : name_(name), name_hash_(name_hash), type_(type), minimum_(minimum),
        maximum_(maximum), bucket_count_(bucket_count), flags_(flags) {}

  HistogramBase* Build();

 private:
  std::unique_ptr<BucketRanges> CreateRanges() const;
  std::unique_ptr<HistogramBase> HeapAlloc(const BucketRanges* ranges) const;

  const std::string_view name_;
  const uint64_t name_hash_;
  const HistogramType type_;
  // Not const: when bucket_count_ is zero, Build replaces these with values read back from the
  // registered ranges.
  Sample minimum_;
  Sample maximum_;
  size_t bucket_count_;  // 0: taken from the ranges
  const int32_t flags_;
};

// Allocates bucket_count_ + 1 boundaries because bucket i spans boundaries i and i + 1; every type
// other than HISTOGRAM, boolean included, gets the equal-width layout.
std::unique_ptr<BucketRanges> HistogramFactory::CreateRanges() const {
  auto ranges = std::make_unique<BucketRanges>(bucket_count_ + 1);
  if (type_ == HISTOGRAM)
    Histogram::InitializeBucketRanges(minimum_, maximum_, ranges.get());
  else
    LinearHistogram::InitializeBucketRanges(minimum_, maximum_, ranges.get());
  return ranges;
}

std::unique_ptr<HistogramBase>
HistogramFactory::HeapAlloc(const BucketRanges* ranges) const {
  // Both vectors take the name hash as their id and share the one ranges object; the name goes
  // through GetPermanentName because CreateWithSamples needs a name that outlives the histogram.
  return Histogram::CreateWithSamples(
      type_, GetPermanentName(name_), ranges,
      std::make_unique<SampleVector>(name_hash_, ranges),
      std::make_unique<SampleVector>(name_hash_, ranges));
}

HistogramBase* HistogramFactory::Build() {
  HistogramBase* histogram = StatisticsRecorder::FindHistogram(name_hash_);
  if (!histogram) {
    // Names the recorder filters out get the dummy and are never registered, so they never reach
    // the layout check below.
    if (!StatisticsRecorder::ShouldRecordHistogram(
            static_cast<uint32_t>(name_hash_ >> 32))) {
      return DummyHistogram::GetInstance();
    }
    // Ownership of the new ranges passes to the recorder, and only the pointer it returns may be
    // used afterwards.
    const BucketRanges* ranges =
        StatisticsRecorder::RegisterOrDeleteDuplicateRanges(
            CreateRanges().release());
    // With no requested count, the layout is read back: boundary 1 as minimum and boundary size()
    // - 2, which equals bucket_count - 1, as maximum, matching DeclaredMin and DeclaredMax.
    if (bucket_count_ == 0) {
      bucket_count_ = ranges->bucket_count();
      minimum_ = ranges->range(1);
      maximum_ = ranges->range(ranges->size() - 2);
    }

    std::unique_ptr<HistogramBase> created;
    uint32_t reference = 0;
    PersistentHistogramStore* store = GetPersistentHistogramStore();
    if (store) {
      created =
          store->CreateHistogramRecord(type_, name_, name_hash_, minimum_,
                                       maximum_, ranges, flags_, &reference);
    }
    // The heap is the fallback when there is no store or it made no record; reference is zeroed so
    // no record is finished, and the persistent flag is cleared.
    if (!created) {
      reference = 0;
      created = HeapAlloc(ranges);
      created->SetFlags(static_cast<uint16_t>(flags_) &
                        ~HistogramBase::kIsPersistentFlag);
    }
    HistogramBase* const candidate = created.get();
    histogram =
        StatisticsRecorder::RegisterOrDeleteDuplicate(created.release());
    // FinishHistogramRecord learns whether the record's histogram is the one the recorder kept,
    // which can differ from candidate if the name was registered meanwhile.
    if (store && reference)
      store->FinishHistogramRecord(reference, histogram == candidate);
  }

  // A zero bucket count that is still zero here, which happens only for a histogram that already
  // existed, accepts any layout; only the type must match.
  if (histogram->GetHistogramType() == type_ &&
      (bucket_count_ == 0 || histogram->HasConstructionArguments(
                                 minimum_, maximum_, bucket_count_))) {
    return histogram;
  }

  // On a mismatch the dummy is returned, so the caller's samples never land in a layout other than
  // the one it asked for.
  RecordSparseHistogram("Histogram.MismatchedConstructionArguments",
                        LowHalf(name_hash_));
  if (std::find(std::begin(kMismatchNoDumpNames),
                std::end(kMismatchNoDumpNames),
                name_) == std::end(kMismatchNoDumpNames)) {
    // Every mismatch dump is reported under the same fixed location, told apart from the
    // bad-argument dump by g_mismatch_site's address.
    debug::DumpWithoutCrashing(
        Location::CreateForTesting("Build", kHistogramSourceFile, kMismatchLine,
                                   &g_mismatch_site),
        Days(1));
  }
  return DummyHistogram::GetInstance();
}

}  // namespace

// static
HistogramBase* Histogram::FactoryGet(std::string_view name, Sample minimum,
                                     Sample maximum, size_t bucket_count,
                                     int32_t flags) {
  return FactoryGetInternal(name, minimum, maximum, bucket_count, flags,
                            HISTOGRAM);
}

// static
HistogramBase* Histogram::FactoryGet(const char* name, Sample minimum,
                                     Sample maximum, size_t bucket_count,
                                     int32_t flags) {
  return FactoryGet(std::string_view(CheckedName(name)), minimum, maximum,
                    bucket_count, flags);
}

// static
HistogramBase* Histogram::FactoryTimeGet(std::string_view name,
                                         TimeDelta minimum, TimeDelta maximum,
                                         size_t bucket_count, int32_t flags) {
  // Clamped rather than cut to 32 bits, so that a long bound stays long.
  return FactoryGet(name, ClampToSample(minimum.InMilliseconds()),
                    ClampToSample(maximum.InMilliseconds()), bucket_count,
                    flags);
}

// static
HistogramBase* Histogram::FactoryGetInternal(std::string_view name,
                                             Sample minimum, Sample maximum,
                                             size_t bucket_count, int32_t flags,
                                             HistogramType type) {
  // The linear request (max 1, 2 buckets) is widened to the valid (max 2, 3 buckets) before the
  // checks below, instead of being reported as bad.
  if (type == LINEAR_HISTOGRAM && maximum == 1 && bucket_count == 2) {
    maximum = 2;
    bucket_count = 3;
  }
  const uint64_t hash = HashHistogramName(name);
  const char* validity = nullptr;

  // Each check keeps only the first reason in validity, and any reason at all ends in the dummy.
  // The silent repairs are the minimum raise, the maximum cap and the exempt bucket count, and
  // they still build a histogram.
  if (minimum > maximum) {
    std::swap(minimum, maximum);
    validity = "RangeSwapped";
  }
  // Example: (0, 1) becomes (1, 1), then the equal-bounds check makes it (1, 2) and rejects it;
  // (0, 5) becomes (1, 5) silently.
  if (minimum < 1) {
    minimum = 1;
    if (maximum < 2) maximum = 1;
  }
  if (maximum > kLargestMaximum) maximum = kLargestMaximum;
  // Every oversized request is counted under the name's hash. Exempt names keep their count, and
  // all others are cut to kReplacementBucketCount and rejected.
  if (bucket_count > kBucketCountLimit) {
    RecordSparseHistogram("Histogram.TooManyBuckets.1000", LowHalf(hash));
    if (!name.starts_with(kExemptNamePrefix)) {
      bucket_count = kReplacementBucketCount;
      if (!validity) validity = "TooManyBuckets";
    }
  }
  if (minimum == maximum) {
    maximum = minimum + 1;
    if (!validity) validity = "BucketsInvalidMinMaxSame";
  }
  if (bucket_count < kMinimumBucketCount) {
    bucket_count = kMinimumBucketCount;
    if (!validity) validity = "BucketsInvalidMinMaxCount";
  }
  // Boundaries 1 through bucket_count - 1 must be distinct integers in [minimum, maximum], so at
  // most maximum - minimum + 2 buckets fit; the sum is computed in 64 bits. Example: (1, 10, 50)
  // allows 11.
  const size_t largest_count =
      static_cast<size_t>(static_cast<int64_t>(maximum) - minimum + 2);
  if (bucket_count > largest_count) {
    if (!validity) validity = "BucketsInvalidMax";
    bucket_count = largest_count;
  }

  if (validity) {
    RecordSparseHistogram("Histogram.BadConstructionArguments", LowHalf(hash));
    // Both crash keys are allocated once per process; the scoped keys carry the name and first
    // reason only while the dump is taken.
    static debug::CrashKey* const name_key = debug::AllocateCrashKey(
        "BadHistogramArgs-name", debug::CrashKeySize::Size256);
    static debug::CrashKey* const validity_key = debug::AllocateCrashKey(
        "BadHistogramArgs-validity", debug::CrashKeySize::Size256);
    debug::ScopedCrashKey name_scope(name_key, name);
    debug::ScopedCrashKey validity_scope(validity_key, validity);
    // The reported line depends on the type, so linear and exponential bad-argument dumps are
    // counted apart.
    debug::DumpWithoutCrashing(
        Location::CreateForTesting("FactoryGetInternal", kHistogramSourceFile,
                                   type == LINEAR_HISTOGRAM
                                       ? kLinearArgumentsLine
                                       : kExponentialArgumentsLine,
                                   &g_bad_arguments_site),
        Days(1));
    return DummyHistogram::GetInstance();
  }

  return HistogramFactory(name, hash, type, minimum, maximum, bucket_count,
                          flags)
      .Build();
}

// static
std::unique_ptr<HistogramBase>
Histogram::CreateWithSamples(HistogramType type, std::string_view name,
                             const BucketRanges* ranges,
                             std::unique_ptr<SampleVectorBase> unlogged,
                             std::unique_ptr<SampleVectorBase> logged) {
  Histogram* created;
  switch (type) {
  case HISTOGRAM:
    created =
        new Histogram(name, ranges, std::move(unlogged), std::move(logged));
    break;
  case LINEAR_HISTOGRAM:
    created = new LinearHistogram(name, ranges, std::move(unlogged),
                                  std::move(logged));
    break;
  case BOOLEAN_HISTOGRAM:
    created = new BooleanHistogram(name, ranges, std::move(unlogged),
                                   std::move(logged));
    break;
  case CUSTOM_HISTOGRAM:
    created = new CustomHistogram(name, ranges, std::move(unlogged),
                                  std::move(logged));
    break;
  default:
    return nullptr;
  }
  return std::unique_ptr<HistogramBase>(created);
}

// static
void Histogram::InitializeBucketRanges(Sample minimum, Sample maximum,
                                       BucketRanges* ranges) {
  // Each boundary splits the remaining log distance to maximum evenly over the remaining
  // boundaries, so rounding early on is corrected later. Example: min 1, max 10, 4 buckets: i=2
  // gives exp(ln10/2)=3.16, rounded to 3; i=3 gives exp(ln10)=10; the boundaries are 1, 3, 10,
  // kSampleType_MAX.
  const size_t bucket_count = ranges->bucket_count();
  const double log_max = std::log(static_cast<double>(maximum));
  Sample current = minimum;
  ranges->set_range(1, current);
  for (size_t i = 2; i < bucket_count; ++i) {
    const double log_current = std::log(static_cast<double>(current));
    const double ratio =
        (log_max - log_current) / static_cast<double>(bucket_count - i);
    const Sample next =
        static_cast<Sample>(std::round(std::exp(log_current + ratio)));
    // At the low end a rounded step can repeat the boundary, and the bump by 1 keeps boundaries
    // strictly increasing, which FindCorruption checks.
    current = next > current ? next : current + 1;
    ranges->set_range(i, current);
  }
  ranges->set_range(bucket_count, kSampleType_MAX);
  // Run only after every boundary is set, since FindCorruption compares the ranges against this
  // checksum.
  ranges->ResetChecksum();
}

Histogram::Histogram(std::string_view name, const BucketRanges* ranges,
                     std::unique_ptr<SampleVectorBase> unlogged,
                     std::unique_ptr<SampleVectorBase> logged)
    : HistogramBase(name), ranges_(ranges), unlogged_(std::move(unlogged)),
      logged_(std::move(logged)) {
  CHECK(unlogged_);
  CHECK(logged_);
}

Histogram::~Histogram() = default;

// The unlogged vector's id serves as the name hash; HeapAlloc sets it to the hash of the name.
uint64_t Histogram::name_hash() const { return unlogged_->id(); }

HistogramType Histogram::GetHistogramType() const { return HISTOGRAM; }

bool Histogram::HasConstructionArguments(Sample minimum, Sample maximum,
                                         size_t bucket_count) const {
  return bucket_count == BucketCount() && minimum == DeclaredMin() &&
         maximum == DeclaredMax();
}

// A count below 1 stops the process. Clamping keeps negatives in the lowest bucket and keeps huge
// values below the last boundary, so they land in the overflow bucket.
void Histogram::AddCount(Sample value, int count) {
  CHECK_GE(count, 1);
  value = std::clamp(value, 0, kSampleType_MAX - 1);
  unlogged_->Accumulate(value, count);
  if (StatisticsRecorder::have_active_callbacks()) FindAndRunCallbacks(value);
}

void Histogram::AddSamples(const HistogramSamples& samples) {
  unlogged_->Add(samples);
}

bool Histogram::AddSamplesFromPickle(PickleIterator* iterator) {
  return unlogged_->AddFromPickle(iterator);
}

// Inner boundaries must strictly increase from above -1, the checksum must still match, and the
// redundant count may stray by kCountSlack. Example: a redundant count of 107 over a bucket total
// of 100 gives delta 7 and kCountHighError.
uint32_t Histogram::FindCorruption(const HistogramSamples& samples) const {
  uint32_t inconsistencies = kNoInconsistencies;
  Sample previous = -1;
  for (size_t i = 0; i < BucketCount(); ++i) {
    const Sample current = Range(i);
    if (previous >= current) inconsistencies |= kBucketOrderError;
    previous = current;
  }
  if (!ranges_->HasValidChecksum()) inconsistencies |= kRangeChecksumError;

  const int64_t delta =
      int64_t{samples.redundant_count()} - samples.TotalCount();
  if (delta > kCountSlack) inconsistencies |= kCountHighError;
  if (delta < -kCountSlack) inconsistencies |= kCountLowError;
  return inconsistencies;
}

// Covers all samples ever recorded, as a fresh sum of both vectors; neither source changes.
std::unique_ptr<HistogramSamples> Histogram::SnapshotSamples() const {
  auto snapshot = std::make_unique<SampleVector>(unlogged_->id(), ranges_);
  snapshot->Add(*unlogged_);
  snapshot->Add(*logged_);
  return snapshot;
}

std::unique_ptr<HistogramSamples> Histogram::SnapshotUnloggedSamples() const {
  auto snapshot = std::make_unique<SampleVector>(unlogged_->id(), ranges_);
  snapshot->Add(*unlogged_);
  return snapshot;
}

// Moves exactly the given counts, so a caller that passes back its SnapshotUnloggedSamples result
// leaves samples recorded meanwhile unlogged.
void Histogram::MarkSamplesAsLogged(const HistogramSamples& samples) {
  unlogged_->Subtract(samples);
  logged_->Add(samples);
}

std::unique_ptr<HistogramSamples> Histogram::SnapshotDelta() {
  // Moving exactly what was taken, rather than clearing, keeps samples that
  // other threads add meanwhile for the next delta.
  auto snapshot = std::make_unique<SampleVector>(unlogged_->id(), ranges_);
  snapshot->Extract(*unlogged_);
  // logged_ grows by exactly what was extracted, so SnapshotSamples still counts every sample
  // once.
  logged_->Add(*snapshot);
  return snapshot;
}

// Unlike SnapshotDelta, leaves both vectors untouched, so repeated calls report the same counts
// plus any new ones.
std::unique_ptr<HistogramSamples> Histogram::SnapshotFinalDelta() const {
  return SnapshotUnloggedSamples();
}

Value::Dict Histogram::GetParameters() const {
  Value::Dict parameters;
  parameters.Set("type", HistogramTypeToString(GetHistogramType()));
  parameters.Set("min", DeclaredMin());
  parameters.Set("max", DeclaredMax());
  parameters.Set("bucket_count", static_cast<int>(BucketCount()));
  return parameters;
}

// CustomHistogram appends its boundaries after these fields, so the fields' order here is a prefix
// of its format too.
void Histogram::SerializeInfoImpl(Pickle* pickle) const {
  const std::string_view name = histogram_name();
  pickle->WriteData(name.data(), name.size());
  pickle->WriteUInt32(flags());
  pickle->WriteInt(DeclaredMin());
  pickle->WriteInt(DeclaredMax());
  pickle->WriteUInt32(static_cast<uint32_t>(BucketCount()));
  pickle->WriteUInt32(ranges_->checksum());
}

Sample Histogram::DeclaredMin() const {
  return BucketCount() < 2 ? -1 : Range(1);
}

Sample Histogram::DeclaredMax() const {
  return BucketCount() < 2 ? -1 : Range(BucketCount() - 1);
}

Sample Histogram::Range(size_t i) const {
  // The ranges hold bucket_count + 1 boundaries, so valid indexes run through BucketCount()
  // inclusive.
  CHECK_LT(i, ranges_->size());
  return ranges_->range(i);
}

size_t Histogram::BucketCount() const { return ranges_->bucket_count(); }

// static
HistogramBase* LinearHistogram::FactoryGet(std::string_view name,
                                           Sample minimum, Sample maximum,
                                           size_t bucket_count, int32_t flags) {
  return FactoryGetInternal(name, minimum, maximum, bucket_count, flags,
                            LINEAR_HISTOGRAM);
}

// static
HistogramBase* LinearHistogram::FactoryGet(const char* name, Sample minimum,
                                           Sample maximum, size_t bucket_count,
                                           int32_t flags) {
  return FactoryGet(std::string_view(CheckedName(name)), minimum, maximum,
                    bucket_count, flags);
}

// static
void LinearHistogram::InitializeBucketRanges(Sample minimum, Sample maximum,
                                             BucketRanges* ranges) {
  // Boundary i is interpolated from minimum at i=1 to maximum at i=bucket_count-1 in
  // bucket_count-2 equal steps, rounded by adding 0.5. Example: min 1, max 10, 5 buckets gives 1,
  // 4, 7, 10, then kSampleType_MAX.
  const size_t bucket_count = ranges->bucket_count();
  for (size_t i = 1; i < bucket_count; ++i) {
    const double value =
        (static_cast<double>(minimum) *
             static_cast<double>(bucket_count - 1 - i) +
         static_cast<double>(maximum) * static_cast<double>(i - 1)) /
        static_cast<double>(bucket_count - 2);
    ranges->set_range(i, static_cast<Sample>(value + 0.5));
  }
  ranges->set_range(bucket_count, kSampleType_MAX);
  ranges->ResetChecksum();
}

HistogramType LinearHistogram::GetHistogramType() const {
  return LINEAR_HISTOGRAM;
}

// static
HistogramBase* BooleanHistogram::FactoryGet(std::string_view name,
                                            int32_t flags) {
  // The boolean layout is fixed and always valid.
  return HistogramFactory(name, HashHistogramName(name), BOOLEAN_HISTOGRAM, 1,
                          2, 3, flags)
      .Build();
}

// static
HistogramBase* BooleanHistogram::FactoryGet(const char* name, int32_t flags) {
  return FactoryGet(std::string_view(CheckedName(name)), flags);
}

HistogramType BooleanHistogram::GetHistogramType() const {
  return BOOLEAN_HISTOGRAM;
}

// static
std::unique_ptr<BucketRanges>
CustomHistogram::CreateRanges(const std::vector<Sample>& custom_ranges) {
  // Sorting and removing duplicates collapses repeated or outer values. For example, {5, 1, 5}
  // gives 0, 1, 5, kSampleType_MAX: three buckets.
  std::vector<Sample> boundaries = custom_ranges;
  boundaries.push_back(0);
  boundaries.push_back(kSampleType_MAX);
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()),
                   boundaries.end());
  return std::make_unique<BucketRanges>(boundaries);
}

HistogramType CustomHistogram::GetHistogramType() const {
  return CUSTOM_HISTOGRAM;
}

void CustomHistogram::SerializeInfoImpl(Pickle* pickle) const {
  Histogram::SerializeInfoImpl(pickle);
  // Writes only the inner boundaries, since boundary 0 and the last are the fixed outer values
  // CreateRanges always adds.
  for (size_t i = 1; i < BucketCount(); ++i) pickle->WriteInt(Range(i));
}

}  // namespace base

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
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

using Sample = HistogramBase::Sample;

// Names under this prefix count many distinct things and may exceed the
// bucket limit.
constexpr std::string_view kExemptNamePrefix = "Lumora.UseCount.";

constexpr Sample kLargestMaximum = HistogramBase::kSampleType_MAX - 1;
constexpr size_t kMinimumBucketCount = 3;
constexpr char kHistogramSourceFile[] = "../../base/metrics/histogram.cc";
constexpr int kExponentialArgumentsLine = 767;
constexpr int kLinearArgumentsLine = 996;
constexpr int kMismatchLine = 289;

// The dump sites' source positions, and their program counters: the
// addresses tell the sites apart.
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

Sample LowHalf(uint64_t hash) {
  return static_cast<Sample>(static_cast<uint32_t>(hash));
}

const char* CheckedName(const char* name) {
  CHECK(name);
  return name;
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
                                             size_t bucket_count,
                                             int32_t flags,
                                             HistogramType type) {
  if (type == LINEAR_HISTOGRAM && maximum == 1 && bucket_count == 2) {
    maximum = 2;
    bucket_count = 3;
  }
  const uint64_t hash = HashHistogramName(name);
  const char* validity = nullptr;

  if (minimum > maximum) {
    std::swap(minimum, maximum);
    validity = "RangeSwapped";
  }
  if (minimum < 1) {
    minimum = 1;
    if (maximum < 2) maximum = 1;
  }
  if (maximum > kLargestMaximum) maximum = kLargestMaximum;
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
  const size_t largest_count = static_cast<size_t>(
      static_cast<int64_t>(maximum) - minimum + 2);
  if (bucket_count > largest_count) {
    if (!validity) validity = "BucketsInvalidMax";
    bucket_count = largest_count;
  }

  if (validity) {
    RecordSparseHistogram("Histogram.BadConstructionArguments", LowHalf(hash));
    static debug::CrashKey* const name_key = debug::AllocateCrashKey(
        "BadHistogramArgs-name", debug::CrashKeySize::Size256);
    static debug::CrashKey* const validity_key = debug::AllocateCrashKey(
        "BadHistogramArgs-validity", debug::CrashKeySize::Size256);
    debug::ScopedCrashKey name_scope(name_key, name);
    debug::ScopedCrashKey validity_scope(validity_key, validity);
    debug::DumpWithoutCrashing(
        Location::CreateForTesting("FactoryGetInternal", kHistogramSourceFile,
                                   type == LINEAR_HISTOGRAM
                                       ? kLinearArgumentsLine
                                       : kExponentialArgumentsLine,
                                   &g_bad_arguments_site),
        Days(1));
    return DummyHistogram::GetInstance();
  }

  HistogramBase* histogram = StatisticsRecorder::FindHistogram(hash);
  if (!histogram) {
    if (!StatisticsRecorder::ShouldRecordHistogram(
            static_cast<uint32_t>(hash >> 32))) {
      return DummyHistogram::GetInstance();
    }
    auto ranges = std::make_unique<BucketRanges>(bucket_count + 1);
    if (type == HISTOGRAM)
      InitializeBucketRanges(minimum, maximum, ranges.get());
    else
      LinearHistogram::InitializeBucketRanges(minimum, maximum, ranges.get());
    const BucketRanges* registered_ranges =
        StatisticsRecorder::RegisterOrDeleteDuplicateRanges(ranges.release());

    const std::string_view permanent_name = GetPermanentName(name);
    Histogram* created;
    switch (type) {
      case HISTOGRAM:
        created = new Histogram(permanent_name, hash, registered_ranges);
        break;
      case BOOLEAN_HISTOGRAM:
        created = new BooleanHistogram(permanent_name, hash,
                                       registered_ranges);
        break;
      default:
        created = new LinearHistogram(permanent_name, hash,
                                      registered_ranges);
        break;
    }
    created->SetFlags(static_cast<uint16_t>(flags) & ~kIsPersistentFlag);
    histogram = StatisticsRecorder::RegisterOrDeleteDuplicate(created);
  }

  if (histogram->GetHistogramType() == type &&
      histogram->HasConstructionArguments(minimum, maximum, bucket_count)) {
    return histogram;
  }

  RecordSparseHistogram("Histogram.MismatchedConstructionArguments",
                        LowHalf(hash));
  if (std::find(std::begin(kMismatchNoDumpNames),
                std::end(kMismatchNoDumpNames),
                name) == std::end(kMismatchNoDumpNames)) {
    debug::DumpWithoutCrashing(
        Location::CreateForTesting("Build", kHistogramSourceFile,
                                   kMismatchLine, &g_mismatch_site),
        Days(1));
  }
  return DummyHistogram::GetInstance();
}

// static
void Histogram::InitializeBucketRanges(Sample minimum, Sample maximum,
                                       BucketRanges* ranges) {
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
    current = next > current ? next : current + 1;
    ranges->set_range(i, current);
  }
  ranges->set_range(bucket_count, kSampleType_MAX);
  ranges->ResetChecksum();
}

Histogram::Histogram(std::string_view name, uint64_t name_hash,
                     const BucketRanges* ranges)
    : HistogramBase(name),
      name_hash_(name_hash),
      ranges_(ranges),
      counts_(new std::atomic<Count>[ranges->bucket_count()]()) {}

Histogram::~Histogram() = default;

HistogramType Histogram::GetHistogramType() const { return HISTOGRAM; }

bool Histogram::HasConstructionArguments(Sample minimum, Sample maximum,
                                         size_t bucket_count) const {
  return bucket_count == BucketCount() && minimum == DeclaredMin() &&
         maximum == DeclaredMax();
}

void Histogram::AddCount(Sample value, int count) {
  CHECK_GE(count, 1);
  value = std::clamp(value, 0, kSampleType_MAX - 1);
  counts_[GetBucketIndex(value)].fetch_add(count, std::memory_order_relaxed);
  sum_.fetch_add(static_cast<int64_t>(value) * count,
                 std::memory_order_relaxed);
}

std::unique_ptr<HistogramSamples> Histogram::SnapshotSamples() const {
  std::vector<HistogramSamples::Bucket> buckets;
  for (size_t i = 0; i < BucketCount(); ++i) {
    const Count count = counts_[i].load(std::memory_order_relaxed);
    if (count != 0) buckets.push_back({Range(i), Range(i + 1), count});
  }
  return std::make_unique<HistogramSamples>(
      std::move(buckets), sum_.load(std::memory_order_relaxed));
}

Sample Histogram::DeclaredMin() const {
  return BucketCount() < 2 ? -1 : Range(1);
}

Sample Histogram::DeclaredMax() const {
  return BucketCount() < 2 ? -1 : Range(BucketCount() - 1);
}

Sample Histogram::Range(size_t i) const {
  CHECK_LT(i, ranges_->size());
  return ranges_->range(i);
}

size_t Histogram::BucketCount() const { return ranges_->bucket_count(); }

size_t Histogram::GetBucketIndex(Sample value) const {
  // The boundaries ascend from 0 to kSampleType_MAX, so the value always
  // falls into some bucket [boundary i, boundary i + 1).
  const size_t boundaries = ranges_->size();
  size_t low = 0;
  size_t high = boundaries - 1;
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    if (ranges_->range(middle) <= value)
      low = middle;
    else
      high = middle;
  }
  return low;
}

// static
HistogramBase* LinearHistogram::FactoryGet(std::string_view name,
                                           Sample minimum, Sample maximum,
                                           size_t bucket_count,
                                           int32_t flags) {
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
  const size_t bucket_count = ranges->bucket_count();
  for (size_t i = 1; i < bucket_count; ++i) {
    const double value =
        (static_cast<double>(minimum) * static_cast<double>(bucket_count - 1 - i) +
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
  return FactoryGetInternal(name, 1, 2, 3, flags, BOOLEAN_HISTOGRAM);
}

// static
HistogramBase* BooleanHistogram::FactoryGet(const char* name, int32_t flags) {
  return FactoryGet(std::string_view(CheckedName(name)), flags);
}

HistogramType BooleanHistogram::GetHistogramType() const {
  return BOOLEAN_HISTOGRAM;
}

}  // namespace base

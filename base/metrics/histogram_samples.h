// A snapshot of the samples a histogram holds, bucket by bucket.
#ifndef BASE_METRICS_HISTOGRAM_SAMPLES_H_
#define BASE_METRICS_HISTOGRAM_SAMPLES_H_

#include <cstdint>
#include <vector>

namespace base {

class HistogramSamples {
 public:
  using Sample = int32_t;
  using Count = int32_t;

  // A bucket [min, max) with a non-zero count.
  struct Bucket {
    Sample min;
    int64_t max;
    Count count;

    friend bool operator==(const Bucket&, const Bucket&) = default;
  };

  // The buckets in ascending order.
  HistogramSamples(std::vector<Bucket> buckets, int64_t sum);

  // The count of the bucket that holds `value`.
  Count GetCount(Sample value) const;
  Count TotalCount() const;
  int64_t sum() const { return sum_; }
  const std::vector<Bucket>& buckets() const { return buckets_; }

 private:
  std::vector<Bucket> buckets_;
  int64_t sum_;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_SAMPLES_H_

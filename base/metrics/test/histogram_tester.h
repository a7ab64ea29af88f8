// Reads what the code under test recorded into histograms since the tester
// was made: histograms live for the whole process, so it reports the
// difference from its starting snapshot.
#ifndef BASE_METRICS_TEST_HISTOGRAM_TESTER_H_
#define BASE_METRICS_TEST_HISTOGRAM_TESTER_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class HistogramTester {
 public:
  // A bucket [min, max) with its count.
  struct Bucket {
    int32_t min;
    int64_t max;
    int32_t count;

    friend bool operator==(const Bucket&, const Bucket&) = default;
  };

  HistogramTester();
  HistogramTester(const HistogramTester&) = delete;
  HistogramTester& operator=(const HistogramTester&) = delete;
  ~HistogramTester();

  // The new samples of the bucket that holds `sample`.
  int GetBucketCount(std::string_view name, int sample) const;
  int GetTotalCount(std::string_view name) const;
  int64_t GetTotalSum(std::string_view name) const;
  // The buckets that received new samples, in ascending order.
  std::vector<Bucket> GetAllSamples(std::string_view name) const;

 private:
  // Name -> buckets at construction.
  std::map<std::string, std::vector<Bucket>, std::less<>> start_;
  std::map<std::string, int64_t, std::less<>> start_sums_;
};

}  // namespace base

#endif  // BASE_METRICS_TEST_HISTOGRAM_TESTER_H_

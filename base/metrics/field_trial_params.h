// Feature parameters: named values of a feature that a field trial may
// supply, read through static records with a compiled-in default. No field
// trial exists in the program, so every lookup yields the default.
#ifndef BASE_METRICS_FIELD_TRIAL_PARAMS_H_
#define BASE_METRICS_FIELD_TRIAL_PARAMS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/feature_list.h"

namespace base {

template <typename T>
struct FeatureParam;

// A text parameter. A parameter read often names a cached getter that
// computes GetFeatureParamValue once and keeps the result.
template <>
struct FeatureParam<std::string> {
  using CacheGetter = std::string (*)(const FeatureParam<std::string>&);

  std::string GetString() const;

  const Feature* const feature;
  const char* const name;
  const char* const default_value;
  const CacheGetter cache_getter = nullptr;
};

template <>
struct FeatureParam<int> {
  // The value parsed as a decimal integer, or the default.
  int GetInt() const;

  const Feature* const feature;
  const char* const name;
  const int default_value;
};

template <>
struct FeatureParam<size_t> {
  size_t GetSize() const;

  const Feature* const feature;
  const char* const name;
  const size_t default_value;  // at most 0x7FFFFFFF
};

// The supplied value, or the default.
std::string GetFeatureParamValue(const FeatureParam<std::string>& param);

std::string LookUpFeatureParam(const Feature& feature, std::string_view name,
                               std::string_view default_value);
std::string LookUpFeatureParamOrEmpty(const Feature& feature,
                                      std::string_view name);
int GetFeatureParamAsInt(const Feature& feature, std::string_view name,
                         int default_value);

// Whether text parameters go through their cached getters.
bool IsFeatureParamWithCacheEnabled();

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_PARAMS_H_

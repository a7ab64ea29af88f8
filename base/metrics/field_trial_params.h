// Feature parameters: named values of a feature that the group of a field
// trial may supply, read through static records with a compiled-in default.
// No field trial exists in the program, so every lookup yields the default.
#ifndef BASE_METRICS_FIELD_TRIAL_PARAMS_H_
#define BASE_METRICS_FIELD_TRIAL_PARAMS_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/feature_list.h"
#include "base/metrics/field_trial.h"
#include "base/synchronization/lock.h"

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

// Reports a value that does not parse as `type` ("an int"): a sparse sample
// of the trial's name hash, four crash keys, an ERROR line and a dump
// without crashing (at most daily).
void LogInvalidValue(const Feature& feature, const char* type,
                     std::string_view name, std::string_view value,
                     std::string_view default_value);

// The parameters of each (trial, group) pair, process-wide.
class TrialParamsRegistry {
 public:
  // Created on first use and never destroyed.
  static TrialParamsRegistry* GetInstance();

  // Stores the parameters of the pair, replacing any before.
  void AssociateParams(std::string trial_name, std::string group_name,
                       FieldTrialParams params);
  // The parameters of the trial's group, from this registry or else from
  // the trial's record; false without a trial.
  bool GetParams(FieldTrial* trial, FieldTrialParams* params);
  bool GetParamsWithoutRecord(const std::string& trial_name,
                              const std::string& group_name,
                              FieldTrialParams* params);
  void ClearForTesting();

 private:
  Lock lock_;
  std::map<std::pair<std::string, std::string>, FieldTrialParams>
      params_;  // guarded by lock_
};

}  // namespace base

#endif  // BASE_METRICS_FIELD_TRIAL_PARAMS_H_

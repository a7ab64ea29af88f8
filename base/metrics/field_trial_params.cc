#include "base/metrics/field_trial_params.h"

#include <charconv>

namespace base {

namespace {

constinit Feature kFeatureParamWithCache("FeatureParamWithCache",
                                         FEATURE_ENABLED_BY_DEFAULT);

}  // namespace

bool IsFeatureParamWithCacheEnabled() {
  return FeatureList::IsEnabled(kFeatureParamWithCache);
}

std::string LookUpFeatureParam(const Feature& feature,
                               [[maybe_unused]] std::string_view name,
                               std::string_view default_value) {
  // A value comes only from the field trial of an enabled feature, and
  // without a feature list no feature has one.
  if (FeatureList::IsEnabled(feature)) FeatureList::GetFieldTrial(feature);
  return std::string(default_value);
}

std::string LookUpFeatureParamOrEmpty(const Feature& feature,
                                      std::string_view name) {
  return LookUpFeatureParam(feature, name, {});
}

int GetFeatureParamAsInt(const Feature& feature, std::string_view name,
                         int default_value) {
  const std::string value = LookUpFeatureParamOrEmpty(feature, name);
  int number = 0;
  const char* end = value.data() + value.size();
  auto [parsed_end, error] = std::from_chars(value.data(), end, number);
  if (!value.empty() && error == std::errc() && parsed_end == end)
    return number;
  return default_value;
}

std::string GetFeatureParamValue(const FeatureParam<std::string>& param) {
  return LookUpFeatureParam(*param.feature, param.name, param.default_value);
}

std::string FeatureParam<std::string>::GetString() const {
  if (cache_getter && IsFeatureParamWithCacheEnabled() &&
      !feature->HasOverrideEntry()) {
    return cache_getter(*this);
  }
  return GetFeatureParamValue(*this);
}

int FeatureParam<int>::GetInt() const {
  return GetFeatureParamAsInt(*feature, name, default_value);
}

size_t FeatureParam<size_t>::GetSize() const {
  return static_cast<size_t>(static_cast<unsigned>(
      GetFeatureParamAsInt(*feature, name, static_cast<int>(default_value))));
}

}  // namespace base

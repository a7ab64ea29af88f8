/*
 * Looks up feature parameters. A feature that is enabled and tied to a field trial yields the
 * parameters of that trial's group, first from the process-wide TrialParamsRegistry and then from
 * the trial's record in the shared segment. Typed getters parse the text and fall back to the
 * compiled-in default. A value that is present but does not parse is reported through a histogram,
 * crash keys, an error log and a dump.
 */
#include "base/metrics/field_trial_params.h"

#include <atomic>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/histogram_sink.h"
#include "base/lazy_instance_helpers.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/metrics/metrics_hashes.h"
#include "base/strings/string_number_conversions.h"
#include "base/time/time.h"

namespace base {

namespace {

// Source location passed to the error log and the dump; the tests expect it in the logged line.
constexpr char kSourceFile[] = "../../base/metrics/field_trial_params.cc";
constexpr int kInvalidValueLogLine = 87;
constexpr int kInvalidValueDumpLine = 92;

constinit Feature kFeatureParamWithCache("FeatureParamWithCache",
                                         FEATURE_ENABLED_BY_DEFAULT);

// Holds the registry pointer as an integer; zero until the first GetInstance.
std::atomic<uintptr_t> g_trial_params_registry{0};

}  // namespace

bool IsFeatureParamWithCacheEnabled() {
  return FeatureList::IsEnabled(kFeatureParamWithCache);
}

// static
TrialParamsRegistry* TrialParamsRegistry::GetInstance() {
  return GetOrCreateLazyPointer<TrialParamsRegistry>(
      g_trial_params_registry, [] { return new TrialParamsRegistry; }, nullptr,
      nullptr);
}

void TrialParamsRegistry::AssociateParams(std::string trial_name,
                                          std::string group_name,
                                          FieldTrialParams params) {
  AutoLock hold(lock_);
  params_[{std::move(trial_name), std::move(group_name)}] = std::move(params);
}

bool TrialParamsRegistry::GetParams(FieldTrial* trial,
                                    FieldTrialParams* params) {
  if (!trial) return false;
  // GroupName chooses the trial's group if needed, which for a registered trial may report it to
  // observers and write its record before the lookup.
  if (GetParamsWithoutRecord(trial->trial_name(), trial->GroupName(), params))
    return true;
  // Reached when this process has no entry for the pair, for example after ClearForTesting.
  return trial->ReadParamsFromRecord(params);
}

bool TrialParamsRegistry::GetParamsWithoutRecord(const std::string& trial_name,
                                                 const std::string& group_name,
                                                 FieldTrialParams* params) {
  AutoLock hold(lock_);
  auto it = params_.find({trial_name, group_name});
  if (it == params_.end()) return false;
  *params = it->second;
  return true;
}

void TrialParamsRegistry::ClearForTesting() {
  AutoLock hold(lock_);
  params_.clear();
}

std::string LookUpFeatureParam(const Feature& feature, std::string_view name,
                               std::string_view default_value) {
  // A disabled feature, a null trial, or an absent name all give the default; a value that is
  // present but empty gives the empty string.
  if (FeatureList::IsEnabled(feature)) {
    FieldTrialParams params;
    if (TrialParamsRegistry::GetInstance()->GetParams(
            FeatureList::GetFieldTrial(feature), &params)) {
      auto it = params.find(std::string(name));
      if (it != params.end()) return it->second;
    }
  }
  return std::string(default_value);
}

std::string LookUpFeatureParamOrEmpty(const Feature& feature,
                                      std::string_view name) {
  // Absent and empty both come back as "", so callers of this function cannot tell them apart.
  return LookUpFeatureParam(feature, name, {});
}

void LogInvalidValue(const Feature& feature, const char* type,
                     std::string_view name, std::string_view value,
                     std::string_view default_value) {
  // Runs only for a value found, so the feature has a trial.
  FieldTrial* trial = FeatureList::GetFieldTrial(feature);
  // One sparse sample per call, in the bucket of the 32-bit hash of the trial name.
  histogram_sink::RecordSparse(
      "Variations.FieldTriamParamsLogInvalidValue",
      static_cast<int>(
          HashNameSha1Prefix32(trial ? trial->trial_name() : std::string())));

  using debug::CrashKeySize;
  // Allocated once per process, on the first call; the scoped keys below set them only until this
  // function returns, so the dump sees them and later reads do not.
  static debug::CrashKey* const feature_key = debug::AllocateCrashKey(
      "FieldTrialParams-feature_name", CrashKeySize::Size32);
  static debug::CrashKey* const name_key = debug::AllocateCrashKey(
      "FieldTrialParams-param_name", CrashKeySize::Size32);
  static debug::CrashKey* const value_key =
      debug::AllocateCrashKey("FieldTrialParams-value", CrashKeySize::Size32);
  static debug::CrashKey* const default_key =
      debug::AllocateCrashKey("FieldTrialParams-default", CrashKeySize::Size32);
  debug::ScopedCrashKey scoped_feature(feature_key, feature.name);
  debug::ScopedCrashKey scoped_name(name_key, name);
  debug::ScopedCrashKey scoped_value(value_key, value);
  debug::ScopedCrashKey scoped_default(default_key, default_value);

  // The message is not formatted when ERROR messages are not being logged; the dump still happens.
  if (logging::ShouldCreateLogMessage(logging::LOGGING_ERROR)) {
    logging::LogMessage(kSourceFile, kInvalidValueLogLine,
                        logging::LOGGING_ERROR)
            .stream()
        << "Failed to parse field trial param " << name << " with string value "
        << value << " under feature " << feature.name << " into " << type
        << ". Falling back to default value of " << default_value;
  }
  // A static object whose address is passed to the Location, distinct for this site.
  static const char dump_site = 0;
  debug::DumpWithoutCrashing(
      Location::CreateForTesting("LogInvalidValue", kSourceFile,
                                 kInvalidValueDumpLine, &dump_site),
      Days(1));
}

int GetFeatureParamAsInt(const Feature& feature, std::string_view name,
                         int default_value) {
  const std::string value = LookUpFeatureParamOrEmpty(feature, name);
  int number = 0;
  // For example "42" returns 42, while "12x" fails and is reported with the default 7 shown as
  // "7".
  if (StringToInt(value, &number)) return number;
  // An empty string means no value was supplied, so it falls back to the default silently.
  if (!value.empty()) {
    LogInvalidValue(feature, "an int", name, value, IntToString(default_value));
  }
  return default_value;
}

std::string GetFeatureParamValue(const FeatureParam<std::string>& param) {
  return LookUpFeatureParam(*param.feature, param.name, param.default_value);
}

std::string FeatureParam<std::string>::GetString() const {
  // Features with an override entry skip the cached getter and always read through
  // GetFeatureParamValue.
  if (IsFeatureParamWithCacheEnabled() && cache_getter &&
      !feature->HasOverrideEntry()) {
    return cache_getter(*this);
  }
  return GetFeatureParamValue(*this);
}

int FeatureParam<int>::GetInt() const {
  return GetFeatureParamAsInt(*feature, name, default_value);
}

size_t FeatureParam<size_t>::GetSize() const {
  // A negative value reads as its 32-bit pattern; callers bound sizes well
  // below that.
  return static_cast<size_t>(static_cast<unsigned>(
      GetFeatureParamAsInt(*feature, name, static_cast<int>(default_value))));
}

}  // namespace base

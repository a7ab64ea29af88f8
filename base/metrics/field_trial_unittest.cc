/*
 * Tests field-trial records, registry reporting, and feature parameters supplied by a trial.
 * Record parsing is checked on hand-built byte buffers. The registry tests install a registry over
 * a private-memory segment for each test and restore the previous one afterwards. The parameter
 * tests add a feature override tied to a trial and capture the log lines and the crash keys
 * present when a dump is taken.
 */
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/feature_list.h"
#include "base/logging.h"
#include "base/metrics/field_trial.h"
#include "base/metrics/field_trial_params.h"
#include "base/metrics/field_trial_segment.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/test/histogram_tester.h"
#include "base/pickle.h"

namespace base {
namespace {

// A record as a writer lays it out: the head, then `pickle`, inside a block
// of `block_size` bytes (0: just large enough). `stored_size` replaces the
// pickle size in the head when set.
std::vector<uint8_t> MakeRecord(const Pickle& pickle,
                                std::optional<uint64_t> stored_size = {},
                                size_t block_size = 0) {
  std::vector<uint8_t> record(
      block_size ? block_size : FieldTrialRecord::kHeadSize + pickle.size());
  const uint64_t size = stored_size.value_or(pickle.size());
  // Only the size word at offset 8 is written; the activated and reserved words stay 0.
  std::memcpy(record.data() + 8, &size, sizeof(size));
  // Copies at most what fits after the head, so a block smaller than the pickle holds a truncated
  // pickle.
  std::memcpy(record.data() + FieldTrialRecord::kHeadSize, pickle.data(),
              std::min(pickle.size(), record.size() - 16));
  return record;
}

TEST(FieldTrialRecordTest, ReadsParametersAndRejectsDamage) {
  struct Case {
    const char* what;
    std::vector<std::string> fields;  // after the trial and group names
    bool with_overridden;
    std::optional<uint64_t> stored_size;
    bool expected;
    FieldTrialParams expected_params;
  } const cases[] = {
      {"two pairs",
       {"b", "2", "a", "1"},
       true,
       {},
       true,
       {{"a", "1"}, {"b", "2"}}},
      {"a later value wins",
       {"a", "1", "a", "3"},
       true,
       {},
       true,
       {{"a", "3"}}},
      {"ends after the flag", {}, true, {}, true, {}},
      {"name without value", {"a", "1", "b"}, true, {}, false, {{"a", "1"}}},
      {"no flag", {}, false, {}, false, {}},
      {"size past the block", {"a", "1"}, true, 4096, false, {}},
      // The head plus this size wraps to a small number.
      {"size that wraps", {"a", "1"}, true, ~uint64_t{0} - 7, false, {}},
  };
  // "two pairs" expects sorted map order; "name without value" fails at "b"; "no flag" fails
  // because ReadBool finds nothing; "size past the block" fails because 4096 exceeds the bytes
  // after the head.
  for (const Case& c : cases) {
    Pickle pickle;
    pickle.WriteString("Trial");
    pickle.WriteString("Group");
    if (c.with_overridden) pickle.WriteBool(false);
    for (const std::string& field : c.fields) pickle.WriteString(field);
    // For "size that wraps", 2^64 - 8 plus the 16-byte head is 8 modulo 2^64, which would pass a
    // check on the sum; only the comparison with the bytes after the head rejects it.
    const std::vector<uint8_t> record = MakeRecord(pickle, c.stored_size);
    FieldTrialParams params;
    EXPECT_EQ(FieldTrialRecord::ReadParams(record, &params), c.expected)
        << c.what;
    // Failing cases may leave partial parameters, so params are compared only on success.
    if (c.expected) {
      EXPECT_EQ(params, c.expected_params) << c.what;
    }
  }
  FieldTrialParams params;
  // A buffer one byte short of a head fails before anything is read.
  EXPECT_FALSE(FieldTrialRecord::ReadParams(
      std::vector<uint8_t>(FieldTrialRecord::kHeadSize - 1), &params));
}

class RecordingObserver : public FieldTrialRegistry::Observer {
 public:
  void OnFieldTrialGroupFinalized(const FieldTrial& trial,
                                  const std::string& group_name) override {
    // Records trial/group in the order the notifications arrive.
    seen.push_back(trial.trial_name() + "/" + group_name);
  }
  std::vector<std::string> seen;
};

// A registry with a segment in private memory, installed for one test.
class FieldTrialRegistryTest : public testing::Test {
 protected:
  // Members are built in declaration order, so the allocator exists before the segment that wraps
  // it, and the segment before the registry.
  FieldTrialRegistryTest()
      : allocator_(64 * 1024, 1, "FieldTrials"), segment_(&allocator_),
        registry_(&segment_) {
    previous_ = FieldTrialRegistry::SetInstanceForTesting(&registry_);
  }
  ~FieldTrialRegistryTest() override {
    FieldTrialRegistry::SetInstanceForTesting(previous_);
    // The parameter table is process-wide and never destroyed, so each test empties it.
    TrialParamsRegistry::GetInstance()->ClearForTesting();
  }

  LocalMemoryAllocator allocator_;
  PersistentFieldTrialSegment segment_;
  FieldTrialRegistry registry_;
  FieldTrialRegistry* previous_ = nullptr;
};

TEST_F(FieldTrialRegistryTest, GroupIsChosenOnceAndReportedOnce) {
  FieldTrial unnamed("Unnamed", 100, "");
  FieldTrial named("Named", 100, "Control");
  FieldTrial quiet("Quiet", 100, "Hidden", /*low_anonymity=*/true);
  RecordingObserver observer;
  RecordingObserver all_observer;
  registry_.AddObserver(&observer);
  registry_.AddObserverIncludingLowAnonymity(&all_observer);
  // Each trial is registered before its group is read, and the second GroupName call must not
  // notify again.
  for (FieldTrial* trial : {&unnamed, &named, &quiet}) {
    registry_.Register(trial);
    trial->GroupName();
    trial->GroupName();
  }
  EXPECT_EQ(unnamed.GroupName(), "0");
  EXPECT_EQ(named.GroupName(), "Control");
  // Quiet is low-anonymity, so only all_observer hears it.
  EXPECT_EQ(observer.seen,
            (std::vector<std::string>{"Unnamed/0", "Named/Control"}));
  EXPECT_EQ(
      all_observer.seen,
      (std::vector<std::string>{"Unnamed/0", "Named/Control", "Quiet/Hidden"}));
  EXPECT_EQ(registry_.notifications_in_progress(), 0);
}

TEST_F(FieldTrialRegistryTest, RecordCarriesGroupAndParameters) {
  // Associated before the group is chosen, so the record written by ChooseGroup includes them.
  TrialParamsRegistry::GetInstance()->AssociateParams(
      "Trial", "Arm", {{"Size", "12"}, {"Mode", "fast"}});
  FieldTrial trial("Trial", 100, "Arm");
  registry_.Register(&trial);
  trial.ChooseGroup();
  ASSERT_NE(trial.record_reference(), 0u);

  const std::span<uint8_t> record =
      segment_.ResolveRecord(trial.record_reference());
  ASSERT_GE(record.size(), FieldTrialRecord::kHeadSize);
  uint32_t activated = 0;
  std::memcpy(&activated, record.data(), sizeof(activated));
  // 1 because OnGroupChosen marks the trial reported before it writes the record.
  EXPECT_EQ(activated, 1u);

  // With the registry's copy gone, the parameters come from the record.
  TrialParamsRegistry::GetInstance()->ClearForTesting();
  FieldTrialParams params;
  EXPECT_TRUE(TrialParamsRegistry::GetInstance()->GetParams(&trial, &params));
  // The record's pairs come back in name order.
  EXPECT_EQ(params, (FieldTrialParams{{"Mode", "fast"}, {"Size", "12"}}));
}

TEST_F(FieldTrialRegistryTest, RecordWrittenBeforeTheGroupIsReported) {
  FieldTrial trial("Early", 100, "Arm");
  registry_.Register(&trial);
  // Writing first chooses the group without reporting it, so the head's activated word is 0.
  FieldTrialRegistry::WriteFieldTrialRecord(&segment_, &trial);
  const uint32_t reference = trial.record_reference();
  ASSERT_NE(reference, 0u);
  // Byte 0 is the low-addressed byte of the activated word.
  EXPECT_EQ(segment_.ResolveRecord(reference)[0], 0);
  trial.ChooseGroup();
  // The existing record is reused and set to activated rather than written again.
  EXPECT_EQ(trial.record_reference(), reference);
  EXPECT_EQ(segment_.ResolveRecord(reference)[0], 1);
}

// Feature parameters supplied by a trial.

std::vector<std::string>* g_log_lines = nullptr;

// Appends each formatted log line while a test has set g_log_lines.
bool CaptureLine(int, const char*, int, size_t, const std::string& line) {
  if (g_log_lines) g_log_lines->push_back(line);
  return true;
}

std::vector<std::string>* g_keys_at_dump = nullptr;

void RecordCrashKeysAtDump() {
  for (const char* key :
       {"FieldTrialParams-feature_name", "FieldTrialParams-param_name",
        "FieldTrialParams-value", "FieldTrialParams-default"}) {
    // Unset keys read as "-", so the expected list shows which keys were set when the dump was
    // taken.
    g_keys_at_dump->push_back(debug::ReadCrashKeyValue(key).value_or("-"));
  }
}

constinit Feature kTrialFeature("TestTrialFeature", FEATURE_ENABLED_BY_DEFAULT);

class FeatureParamWithTrialTest : public FieldTrialRegistryTest {
 protected:
  // trial_ is never registered, so reading its group notifies nobody and writes no record; its
  // parameters come only from the table.
  FeatureParamWithTrialTest() : trial_("ParamTrial", 100, "Arm") {
    debug::CreateCrashKeyBackend();
    TrialParamsRegistry::GetInstance()->AssociateParams(
        "ParamTrial", "Arm", {{"Bad", "12x"}, {"Good", "42"}, {"Empty", ""}});
    // The override names trial_ as the feature's trial.
    list_.RegisterOverride("TestTrialFeature",
                           FeatureList::OVERRIDE_ENABLE_FEATURE, &trial_);
    previous_list_ = FeatureList::SetInstanceForTesting(&list_);
    g_log_lines = &log_lines_;
    g_keys_at_dump = &keys_at_dump_;
    logging::SetLogMessageHandler(&CaptureLine);
    debug::SetDumpWithoutCrashingFunction(&RecordCrashKeysAtDump);
    debug::ResetDumpWithoutCrashingForTesting(nullptr);
  }
  ~FeatureParamWithTrialTest() override {
    // Unhooked before the globals are cleared and the capture vectors are destroyed.
    debug::SetDumpWithoutCrashingFunction(nullptr);
    logging::SetLogMessageHandler(nullptr);
    g_log_lines = nullptr;
    g_keys_at_dump = nullptr;
    FeatureList::SetInstanceForTesting(previous_list_);
  }

  FieldTrial trial_;
  FeatureList list_;
  FeatureList* previous_list_ = nullptr;
  std::vector<std::string> log_lines_;
  std::vector<std::string> keys_at_dump_;
};

TEST_F(FeatureParamWithTrialTest, UnparsableIntegerFallsBackAndReports) {
  static const FeatureParam<int> bad{&kTrialFeature, "Bad", 7};
  HistogramTester tester;
  // "12x" does not parse, so the default 7 is returned and reported.
  EXPECT_EQ(bad.GetInt(), 7);

  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_NE(log_lines_[0].find("ERROR:base/metrics/field_trial_params.cc:87] "),
            std::string::npos)
      << log_lines_[0];
  EXPECT_NE(log_lines_[0].find(
                "Failed to parse field trial param Bad with string value 12x "
                "under feature TestTrialFeature into an int. Falling back to "
                "default value of 7"),
            std::string::npos)
      << log_lines_[0];
  EXPECT_EQ(keys_at_dump_,
            (std::vector<std::string>{"TestTrialFeature", "Bad", "12x", "7"}));
  // The scoped keys were cleared when LogInvalidValue returned.
  EXPECT_FALSE(
      debug::ReadCrashKeyValue("FieldTrialParams-value").value_or("").size());
  // One sample in the bucket of the trial name's hash.
  EXPECT_EQ(tester.GetBucketCount(
                "Variations.FieldTriamParamsLogInvalidValue",
                static_cast<int>(HashNameSha1Prefix32("ParamTrial"))),
            1);
  EXPECT_EQ(tester.GetBucketCount("Stability.DumpWithoutCrashingStatus", 1), 1);
}

TEST_F(FeatureParamWithTrialTest, ValidAndEmptyValuesLogNothing) {
  static const FeatureParam<int> good{&kTrialFeature, "Good", 7};
  static const FeatureParam<int> empty{&kTrialFeature, "Empty", 5};
  static const FeatureParam<size_t> size{&kTrialFeature, "Good", 9};
  static const FeatureParam<std::string> text{&kTrialFeature, "Good", "x"};
  EXPECT_EQ(good.GetInt(), 42);
  EXPECT_EQ(empty.GetInt(), 5);
  EXPECT_EQ(size.GetSize(), 42u);
  // No cache getter is set, so the text is looked up directly.
  EXPECT_EQ(text.GetString(), "42");
  EXPECT_EQ(LookUpFeatureParam(kTrialFeature, "Absent", "dflt"), "dflt");
  EXPECT_TRUE(log_lines_.empty());
  EXPECT_TRUE(keys_at_dump_.empty());
}

}  // namespace
}  // namespace base

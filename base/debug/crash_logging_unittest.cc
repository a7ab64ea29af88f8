#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/debug/crash_logging.h"

namespace base::debug {
namespace {

TEST(CrashLoggingTest, WithoutABackEndEverythingIsANoOp) {
  InstallCrashKeyBackend(nullptr);
  CrashKey* key = AllocateCrashKey("test-no-backend", CrashKeySize::Size32);
  EXPECT_EQ(key, nullptr);
  SetCrashKeyValue(key, "value");
  ClearCrashKeyValue(key);
  { ScopedCrashKey scoped(key, "value"); }
  EXPECT_FALSE(ReadCrashKeyValue("test-no-backend").has_value());
}

class CrashKeyTest : public testing::Test {
 protected:
  void SetUp() override { CreateCrashKeyBackend(); }
  void TearDown() override { InstallCrashKeyBackend(nullptr); }
};

TEST_F(CrashKeyTest, OnlyTheFourCapacitiesAreAccepted) {
  for (uint32_t capacity : {0u, 33u, 128u, 2048u})
    EXPECT_EQ(AllocateCrashKey("test-bad-capacity", capacity), nullptr);
  // Keys are never freed: held for good, as the program holds its own in
  // statics.
  static CrashKey* keys[4];
  CrashKey** next = keys;
  for (uint32_t capacity : {32u, 64u, 256u, 1024u}) {
    CrashKey* key = *next++ = AllocateCrashKey("test-capacity", capacity);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->capacity, capacity);
    EXPECT_EQ(key->length.load(), 0u);
  }
}

TEST_F(CrashKeyTest, ValuesAreCutToTheCapacity) {
  const std::string long_value(300, 'x');
  struct {
    const char* name;
    CrashKeySize size;
    size_t kept;
  } cases[] = {
      {"test-cut-32", CrashKeySize::Size32, 32},
      {"test-cut-256", CrashKeySize::Size256, 256},
      {"test-cut-1024", CrashKeySize::Size1024, 300},
  };
  for (const auto& c : cases) {
    CrashKey* key = AllocateCrashKey(c.name, c.size);
    SetCrashKeyValue(key, long_value);
    EXPECT_EQ(ReadCrashKeyValue(c.name), long_value.substr(0, c.kept));
  }
}

TEST_F(CrashKeyTest, ClearingKeepsTheKeyListedWithAnEmptyValue) {
  CrashKey* key = AllocateCrashKey("test-clear", CrashKeySize::Size64);
  // Not listed before its first value.
  EXPECT_FALSE(key->linked.load());
  SetCrashKeyValue(key, "first");
  ClearCrashKeyValue(key);
  EXPECT_EQ(ReadCrashKeyValue("test-clear"), "");
  SetCrashKeyValue(key, "second");
  EXPECT_EQ(ReadCrashKeyValue("test-clear"), "second");
  // So does a value with no characters at all behind it.
  SetCrashKeyValue(key, std::string_view());
  EXPECT_EQ(ReadCrashKeyValue("test-clear"), "");
}

TEST_F(CrashKeyTest, ScopedKeyClearsOnExit) {
  CrashKey* key = AllocateCrashKey("test-scoped", CrashKeySize::Size32);
  {
    ScopedCrashKey scoped(key, "inside");
    EXPECT_EQ(ReadCrashKeyValue("test-scoped"), "inside");
  }
  EXPECT_EQ(ReadCrashKeyValue("test-scoped"), "");
  { ScopedCrashKey null_scope(nullptr, "ignored"); }
}

TEST_F(CrashKeyTest, ReplacingTheBackEndKeepsExistingKeys) {
  class Probe : public CrashKeyBackend {
   public:
    CrashKey* Allocate(const char*, uint32_t) override { return nullptr; }
    void Set(CrashKey*, std::string_view) override {}
    void Clear(CrashKey*) override {}
    void DumpToStream(std::ostream&) override {}
  };
  CrashKey* key = AllocateCrashKey("test-survives", CrashKeySize::Size32);
  SetCrashKeyValue(key, "kept");
  InstallCrashKeyBackend(std::make_unique<Probe>());
  EXPECT_EQ(AllocateCrashKey("test-probe", CrashKeySize::Size32), nullptr);
  EXPECT_EQ(ReadCrashKeyValue("test-survives"), "kept");
}

}  // namespace
}  // namespace base::debug

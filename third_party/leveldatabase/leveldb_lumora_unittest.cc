/*
 * Tests the LevelDB glue by running the dump provider against a Globals built for each test, with
 * databases opened on a plain memory env and registered through TrackedDatabase. Each test charges
 * the shared caches with fake entries, runs a dump and reads back the recorded sizes, names and
 * links. The tracker and its provider are process singletons, so the counts per cache use fall
 * back only as each test's TrackedDatabase objects are destroyed at the end of the test.
 */
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <leveldb/helpers/memenv.h>

#include "base/trace_event/process_memory_dump.h"
#include "third_party/leveldatabase/leveldb_lumora.h"

namespace leveldb_lumora {
namespace {

using base::trace_event::MemoryAllocatorDump;
using base::trace_event::MemoryDumpArgs;
using base::trace_event::MemoryDumpLevelOfDetail;
using base::trace_event::ProcessMemoryDump;

uint64_t Size(const ProcessMemoryDump& pmd, const std::string& name) {
  const MemoryAllocatorDump* dump = pmd.GetAllocatorDump(name);
  // All ones marks a missing dump, so a check expecting 0 cannot pass by accident.
  return dump ? dump->GetSizeInternal() : ~uint64_t{0};
}

std::string DatabaseName(const leveldb::DB* db) {
  // 40 chars hold the prefix, "0x" and 16 hex digits; the format matches the one the glue uses for
  // database dumps.
  char text[40];
  std::snprintf(text, sizeof(text), "leveldatabase/db_0x%" PRIXPTR,
                reinterpret_cast<uintptr_t>(db));
  return text;
}

void ChargeCache(leveldb::Cache* cache, size_t charge) {
  // Inserts one entry under "key" with a null value and a do-nothing deleter; releasing the handle
  // leaves the entry cached with its charge and unpinned, so Prune can drop it.
  leveldb::Cache::Handle* handle = cache->Insert(
      "key", nullptr, charge, [](const leveldb::Slice&, void*) {});
  cache->Release(handle);
}

class LevelDbGlueTest : public testing::Test {
 protected:
  // Each database gets one entry written; the env is a bare memory env, not an InMemoryEnv, so it
  // stays out of the Globals list.
  std::unique_ptr<leveldb::DB> OpenDatabase(const std::string& path) {
    leveldb::Options options;
    options.create_if_missing = true;
    options.env = env_.get();
    leveldb::DB* db = nullptr;
    EXPECT_TRUE(leveldb::DB::Open(options, path, &db).ok());
    EXPECT_TRUE(db->Put(leveldb::WriteOptions(), "k", "v").ok());
    return std::unique_ptr<leveldb::DB>(db);
  }

  std::unique_ptr<leveldb::Env> env_{
      leveldb::NewMemEnv(leveldb::Env::Default())};
};

TEST_F(LevelDbGlueTest, DatabasesShareTheirCacheEvenly) {
  Globals globals(/*low_end_device=*/false);
  // The browser cache holds 1000 bytes of charge for the checks below.
  ChargeCache(globals.browser_block_cache(), 1000);
  auto first = OpenDatabase("/first");
  auto second = OpenDatabase("/second");
  TrackedDatabase first_tracked(first.get(), "First",
                                SharedReadCacheUse::kBrowser);
  TrackedDatabase second_tracked(second.get(), "Second",
                                 SharedReadCacheUse::kBrowser);

  ProcessMemoryDump pmd(base::Token(1, 2), MemoryDumpArgs{});
  LevelDbMemoryDumpProvider* provider =
      LevelDbDatabaseTracker::GetInstance()->provider();
  // The local Globals is passed directly, while the singleton tracker supplies the two tracked
  // databases.
  EXPECT_TRUE(provider->DumpWithGlobals(&globals, &pmd));

  for (const char* name : {"leveldatabase", "leveldatabase/block_cache/browser",
                           "leveldatabase/block_cache/web",
                           "leveldatabase/block_cache/in_memory"}) {
    const MemoryAllocatorDump* dump = pmd.GetAllocatorDump(name);
    ASSERT_NE(dump, nullptr) << name;
    EXPECT_EQ(dump->guid(), pmd.GetDumpId(name));
  }
  // Separate caches are reported as browser and web, never as unified.
  EXPECT_EQ(pmd.GetAllocatorDump("leveldatabase/block_cache/unified"), nullptr);
  EXPECT_EQ(Size(pmd, "leveldatabase/block_cache/browser"), 1000u);
  for (leveldb::DB* db : {first.get(), second.get()}) {
    const std::string name = DatabaseName(db);
    // 1000 bytes over the 2 browser databases is 500 each.
    EXPECT_EQ(Size(pmd, name + "/block_cache"), 500u) << name;
    std::string property;
    ASSERT_TRUE(db->GetProperty("leveldb.approximate-memory-usage", &property));
    const uint64_t usage = std::stoull(property);
    // Mirrors the clamp: own usage plus the 500 share, less the whole 1000-byte cache, or 0.
    EXPECT_EQ(Size(pmd, name), usage + 500 > 1000 ? usage + 500 - 1000 : 0);
    // Default args are not background, so the name string is present.
    EXPECT_NE(pmd.GetAllocatorDump(name)->FindEntry("name"), nullptr);
    // The share is a suballocation of the cache.
    EXPECT_NE(
        pmd.GetAllocatorDump("leveldatabase/block_cache/browser/__" +
                             pmd.GetDumpId(name + "/block_cache").ToString()),
        nullptr);
  }

  // The same dump reaching the provider again gets nothing more.
  const size_t count = pmd.allocator_dumps().size();
  // The existing "leveldatabase" dump makes the provider return true without adding anything.
  EXPECT_TRUE(provider->DumpWithGlobals(&globals, &pmd));
  EXPECT_EQ(pmd.allocator_dumps().size(), count);
}

TEST_F(LevelDbGlueTest, SizeHoldsAtZeroWhenTheCacheOutweighsTheDatabase) {
  Globals globals(false);
  // 64 MiB over 2 databases gives each a 32 MiB share, far more than either holds of its own.
  ChargeCache(globals.browser_block_cache(), 64 * 1024 * 1024);
  auto first = OpenDatabase("/small");
  auto second = OpenDatabase("/other");
  TrackedDatabase first_tracked(first.get(), "Small",
                                SharedReadCacheUse::kBrowser);
  TrackedDatabase second_tracked(second.get(), "Other",
                                 SharedReadCacheUse::kBrowser);
  ProcessMemoryDump pmd(base::Token(1, 2), MemoryDumpArgs{});
  LevelDbDatabaseTracker::GetInstance()->provider()->DumpWithGlobals(&globals,
                                                                     &pmd);
  // A few KiB of its own plus half the cache, less the whole cache.
  EXPECT_EQ(Size(pmd, DatabaseName(first.get()) + "/block_cache"),
            32u * 1024 * 1024);
  // A few KiB plus 32 MiB is below 64 MiB, so the size holds at 0 instead of wrapping to near
  // 2^64.
  EXPECT_EQ(Size(pmd, DatabaseName(first.get())), 0u);
}

TEST_F(LevelDbGlueTest, CacheWithoutADumpCountsAsEmpty) {
  // With separate browser and web caches no unified cache is recorded.
  Globals globals(false);
  ChargeCache(globals.browser_block_cache(), 1000);
  auto db = OpenDatabase("/unified");
  // A unified use while browser and web are separate: no unified dump exists, so the share is 0.
  TrackedDatabase tracked(db.get(), "Unified", SharedReadCacheUse::kUnified);
  ProcessMemoryDump pmd(base::Token(1, 2), MemoryDumpArgs{});
  LevelDbDatabaseTracker::GetInstance()->provider()->DumpWithGlobals(&globals,
                                                                     &pmd);
  std::string property;
  ASSERT_TRUE(db->GetProperty("leveldb.approximate-memory-usage", &property));
  EXPECT_EQ(Size(pmd, DatabaseName(db.get()) + "/block_cache"), 0u);
  // With nothing to subtract, the database reports its own usage unchanged.
  EXPECT_EQ(Size(pmd, DatabaseName(db.get())), std::stoull(property));
}

TEST_F(LevelDbGlueTest, LowEndDeviceHasOneUnifiedCache) {
  Globals globals(/*low_end_device=*/true);
  // The low-end flag leaves no web cache, so the accessor falls back to the browser cache.
  EXPECT_EQ(globals.web_block_cache(), globals.browser_block_cache());
  ProcessMemoryDump pmd(base::Token(1, 2), MemoryDumpArgs{});
  LevelDbDatabaseTracker::GetInstance()->provider()->DumpWithGlobals(&globals,
                                                                     &pmd);
  // The one cache appears as unified, and the in-memory cache is still recorded.
  EXPECT_NE(pmd.GetAllocatorDump("leveldatabase/block_cache/unified"), nullptr);
  EXPECT_NE(pmd.GetAllocatorDump("leveldatabase/block_cache/in_memory"),
            nullptr);
  EXPECT_EQ(pmd.GetAllocatorDump("leveldatabase/block_cache/browser"), nullptr);
  EXPECT_EQ(pmd.GetAllocatorDump("leveldatabase/block_cache/web"), nullptr);
}

TEST_F(LevelDbGlueTest, BackgroundDumpKeepsAllowedNamesWithoutStrings) {
  Globals globals(false);
  auto db = OpenDatabase("/background");
  TrackedDatabase tracked(db.get(), "Background", SharedReadCacheUse::kWeb);
  // Background detail level, which drops name strings.
  ProcessMemoryDump pmd(base::Token(1, 2),
                        MemoryDumpArgs{MemoryDumpLevelOfDetail::kBackground});
  LevelDbDatabaseTracker::GetInstance()->provider()->DumpWithGlobals(&globals,
                                                                     &pmd);
  const MemoryAllocatorDump* dump =
      pmd.GetAllocatorDump(DatabaseName(db.get()));
  ASSERT_NE(dump, nullptr);
  // No name string at background detail.
  EXPECT_EQ(dump->FindEntry("name"), nullptr);
  EXPECT_NE(pmd.GetAllocatorDump(DatabaseName(db.get()) + "/block_cache"),
            nullptr);
  // The test expects no suballocation child dumps, whose names contain "/__", in a background
  // dump.
  for (const auto& [name, unused] : pmd.allocator_dumps())
    EXPECT_EQ(name.find("/__"), std::string::npos) << name;
}

TEST(InMemoryEnvTest, ReportsFileBytesNameAndOverhead) {
  InMemoryEnv env("Memory");
  leveldb::WritableFile* file = nullptr;
  // A one-byte name "a" keeps the arithmetic plain.
  ASSERT_TRUE(env.NewWritableFile("a", &file).ok());
  ASSERT_TRUE(file->Append(std::string(10, 'x')).ok());
  ASSERT_TRUE(file->Close().ok());
  delete file;
  // 10 bytes of data, 1 byte of name and 49 of overhead.
  EXPECT_EQ(env.ApproximateMemoryUsage(), 10u + 1u + 49u);

  ProcessMemoryDump pmd(base::Token(1, 2), MemoryDumpArgs{});
  // The env registered itself with the singleton Globals on construction, so the singleton reports
  // it.
  Globals::GetInstance()->DumpInMemoryEnvs(&pmd);
  char name[48];
  std::snprintf(name, sizeof(name), "leveldatabase/memenv_0x%" PRIXPTR,
                reinterpret_cast<uintptr_t>(&env));
  EXPECT_EQ(Size(pmd, name), 60u);

  ASSERT_TRUE(env.RemoveFile("a").ok());
  // Removing the file drops its name, so nothing is left to count.
  EXPECT_EQ(env.ApproximateMemoryUsage(), 0u);
}

TEST(GlobalsTest, PressurePrunesTheCaches) {
  Globals globals(false);
  ChargeCache(globals.browser_block_cache(), 100);
  // The caches are separate here, so the two charges go to different caches.
  ChargeCache(globals.web_block_cache(), 200);
  // NONE prunes nothing.
  globals.OnMemoryPressure(base::MEMORY_PRESSURE_LEVEL_NONE);
  EXPECT_EQ(globals.browser_block_cache()->TotalCharge(), 100u);
  // Any other level prunes both caches; the handles were released, so no entry is pinned.
  globals.OnMemoryPressure(base::MEMORY_PRESSURE_LEVEL_MODERATE);
  EXPECT_EQ(globals.browser_block_cache()->TotalCharge(), 0u);
  EXPECT_EQ(globals.web_block_cache()->TotalCharge(), 0u);
  EXPECT_STREQ(GetDumpNameForCache(SharedReadCacheUse::kWeb),
               "leveldatabase/block_cache/web");
  // Holds only with the cache-size feature off and a device that is not low-end.
  EXPECT_EQ(DefaultBlockCacheSize(), 0x800000u);
}

}  // namespace
}  // namespace leveldb_lumora

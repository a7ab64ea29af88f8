/*
 * Implements the LevelDB glue. A never-destroyed Globals owns the shared LRU block caches and a
 * registry of InMemoryEnv objects. A never-destroyed tracker holds each live TrackedDatabase, and
 * its provider keeps a count per cache use. Constructors and destructors register and unregister
 * these objects. When a memory dump arrives, the provider records one dump per shared cache, then
 * charges each tracked database an even share of its cache's recorded size, and finally reports
 * the in-memory environments. Each registry has its own lock, and the dump path takes the tracker
 * lock before the provider lock, as Add and Remove do.
 */
#include "third_party/leveldatabase/leveldb_lumora.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include <leveldb/helpers/memenv.h>

#include "base/check.h"
#include "base/feature_list.h"
#include "base/functional/bind.h"
#include "base/metrics/field_trial_params.h"
#include "base/strings/string_number_conversions.h"
#include "base/system/sys_info.h"
#include "base/task/sequenced_task_runner.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/process_memory_dump.h"

namespace leveldb_lumora {

namespace {

using base::trace_event::MemoryAllocatorDump;
using base::trace_event::MemoryDumpLevelOfDetail;
using base::trace_event::ProcessMemoryDump;

// Off by default; when it is enabled, DefaultBlockCacheSize takes its size from the parameter
// below instead of choosing by device.
constinit base::Feature kLevelDBCacheSize("LevelDBCacheSize",
                                          base::FEATURE_DISABLED_BY_DEFAULT);
const base::FeatureParam<int> kLevelDBCacheSizeBytes{
    &kLevelDBCacheSize, "leveldb_cache_size_bytes", 262144};

// Keeps nothing: every lookup misses, so in-memory databases, whose blocks
// are in memory already, do not fill a cache twice.
class EmptyCache : public leveldb::Cache {
 public:
  // Returns no handle and stores nothing, so the caller keeps no entry.
  Handle* Insert(const leveldb::Slice&, void*, size_t,
                 void (*)(const leveldb::Slice&, void*)) override {
    return nullptr;
  }
  Handle* Lookup(const leveldb::Slice&) override { return nullptr; }
  void Release(Handle*) override {}
  void* Value(Handle*) override { return nullptr; }
  void Erase(const leveldb::Slice&) override {}
  uint64_t NewId() override { return 0; }
  void Prune() override {}
  size_t TotalCharge() const override { return 0; }
};

// Allocated on the first call and never freed, so the pointer stays valid for the life of the
// process; the function-local static makes that first allocation happen once even with concurrent
// callers.
EmptyCache* GetEmptyCache() {
  static EmptyCache* const cache = new EmptyCache;
  return cache;
}

std::string AddressName(const char* prefix, const void* object) {
  // "0x", at most 16 hex digits of a 64-bit pointer and the terminator fit; the digits are upper
  // case, e.g. prefix "leveldatabase/db_" and address 0x1A2B give "leveldatabase/db_0x1A2B".
  char text[32];
  std::snprintf(text, sizeof(text), "0x%" PRIXPTR,
                reinterpret_cast<uintptr_t>(object));
  return prefix + std::string(text);
}

// Per file: what the environment keeps besides the bytes.
constexpr uint64_t kPerFileOverhead = 49;

}  // namespace

size_t DefaultBlockCacheSize() {
  if (base::FeatureList::IsEnabled(kLevelDBCacheSize)) {
    // A negative parameter is clamped to 0 before the cast, so it cannot wrap to a huge size_t.
    return static_cast<size_t>(std::max(0, kLevelDBCacheSizeBytes.GetInt()));
  }
  // 0x100000 is 1 MiB and 0x800000 is 8 MiB; this reads the device's own low-end state, not the
  // flag passed to the Globals constructor.
  return base::SysInfo::IsLowEndDevice() ? 0x100000 : 0x800000;
}

// static
Globals* Globals::GetInstance() {
  // Built from the real device state on first call and never destroyed, so cache pointers handed
  // out stay valid; tests build their own Globals with a chosen flag instead.
  static Globals* const globals = new Globals(base::SysInfo::IsLowEndDevice());
  return globals;
}

// On a low-end device web_block_cache_ stays null and both uses share the browser cache. The
// pressure registration is the last member, so it is built after both caches exist.
Globals::Globals(bool low_end_device)
    : web_block_cache_(low_end_device
                           ? nullptr
                           : leveldb::NewLRUCache(DefaultBlockCacheSize())),
      browser_block_cache_(leveldb::NewLRUCache(DefaultBlockCacheSize())),
      memory_pressure_registration_(
          base::Location::Current(
              "Globals", "../../third_party/leveldatabase/leveldb_lumora.cc",
              93),
          base::kLevelDbListenerTag, this) {}

Globals::~Globals() = default;

leveldb::Cache* Globals::web_block_cache() const {
  // Falls back to the browser cache, so callers never get null here.
  return web_block_cache_ ? web_block_cache_.get() : browser_block_cache_.get();
}

void Globals::OnMemoryPressure(base::MemoryPressureLevel level) {
  // Any level other than NONE prunes, with no grading by severity.
  if (level == base::MEMORY_PRESSURE_LEVEL_NONE) return;
  browser_block_cache_->Prune();
  // Skipped on a low-end device, where web_block_cache_ is null.
  if (web_block_cache_ && web_block_cache_ != browser_block_cache_)
    web_block_cache_->Prune();
}

void Globals::AddInMemoryEnv(InMemoryEnv* env) {
  // Called from each InMemoryEnv constructor; the lock lets environments come and go on any thread
  // while a dump walks the list.
  base::AutoLock hold(in_memory_envs_lock_);
  in_memory_envs_.push_back(env);
}

void Globals::RemoveInMemoryEnv(InMemoryEnv* env) {
  base::AutoLock hold(in_memory_envs_lock_);
  // std::erase drops every entry equal to env, so even a pointer registered twice leaves none
  // behind.
  std::erase(in_memory_envs_, env);
}

void Globals::DumpInMemoryEnvs(ProcessMemoryDump* pmd) {
  // Holding the list lock for the whole walk means an environment cannot finish its destructor,
  // which removes it under this lock, while it is being reported. ApproximateMemoryUsage then
  // takes that environment's files lock, so the order is list lock, then files lock.
  base::AutoLock hold(in_memory_envs_lock_);
  for (InMemoryEnv* env : in_memory_envs_) {
    MemoryAllocatorDump* dump =
        pmd->CreateAllocatorDump(AddressName("leveldatabase/memenv_", env));
    dump->AddScalar("size", "bytes", env->ApproximateMemoryUsage());
    // Background dumps carry only the size; the name string is added at other detail levels.
    if (pmd->dump_args().level_of_detail !=
        MemoryDumpLevelOfDetail::kBackground)
      dump->AddString("name", "", env->name());
    // Attributes the environment's bytes to the malloc dump's allocated objects.
    pmd->AddSuballocation(dump->guid(), "malloc/allocated_objects");
  }
}

leveldb::Cache* GetSharedBrowserBlockCache() {
  return Globals::GetInstance()->browser_block_cache();
}

leveldb::Cache* GetSharedWebBlockCache() {
  return Globals::GetInstance()->web_block_cache();
}

// Every in-memory database shares the one never-freed EmptyCache.
leveldb::Cache* GetSharedInMemoryBlockCache() { return GetEmptyCache(); }

const char* GetDumpNameForCache(SharedReadCacheUse use) {
  switch (use) {
  case SharedReadCacheUse::kBrowser:
    return "leveldatabase/block_cache/browser";
  case SharedReadCacheUse::kWeb:
    return "leveldatabase/block_cache/web";
  case SharedReadCacheUse::kUnified:
    return "leveldatabase/block_cache/unified";
  case SharedReadCacheUse::kInMemory:
    return "leveldatabase/block_cache/in_memory";
  }
  // Reached only for a value outside the four enumerators, e.g. a cast integer; CHECK stops the
  // process there.
  CHECK(false);
  return nullptr;
}

// MemoryEnvHolder is the first base, so memory_env is built before EnvWrapper receives
// memory_env.get() as its target; with the bases swapped, EnvWrapper would read a member not yet
// constructed.
InMemoryEnv::InMemoryEnv(std::string name)
    : internal::MemoryEnvHolder{std::unique_ptr<leveldb::Env>(
          leveldb::NewMemEnv(leveldb::Env::Default()))},
      leveldb::EnvWrapper(memory_env.get()), name_(std::move(name)) {
  // Registering also creates the Globals singleton, with its caches, if this is the first use.
  Globals::GetInstance()->AddInMemoryEnv(this);
}

// Unregisters before any member is destroyed, so a dump holding the list lock never sees a
// half-destroyed environment.
InMemoryEnv::~InMemoryEnv() { Globals::GetInstance()->RemoveInMemoryEnv(this); }

leveldb::Status InMemoryEnv::NewWritableFile(const std::string& fname,
                                             leveldb::WritableFile** result) {
  // Only a successful creation adds the name; the set ignores a name already present, such as a
  // file opened for writing again.
  leveldb::Status status = target()->NewWritableFile(fname, result);
  if (status.ok()) {
    base::AutoLock hold(files_lock_);
    file_names_.insert(fname);
  }
  return status;
}

leveldb::Status InMemoryEnv::NewAppendableFile(const std::string& fname,
                                               leveldb::WritableFile** result) {
  leveldb::Status status = target()->NewAppendableFile(fname, result);
  if (status.ok()) {
    base::AutoLock hold(files_lock_);
    file_names_.insert(fname);
  }
  return status;
}

leveldb::Status InMemoryEnv::RemoveFile(const std::string& fname) {
  // A failed removal leaves the name tracked.
  leveldb::Status status = target()->RemoveFile(fname);
  if (status.ok()) {
    base::AutoLock hold(files_lock_);
    file_names_.erase(fname);
  }
  return status;
}

leveldb::Status InMemoryEnv::RenameFile(const std::string& src,
                                        const std::string& target_name) {
  leveldb::Status status = target()->RenameFile(src, target_name);
  if (status.ok()) {
    base::AutoLock hold(files_lock_);
    // Both steps happen under one lock hold, so a concurrent usage sum never sees the file under
    // neither name or both; if target_name was already tracked, the set keeps one entry.
    file_names_.erase(src);
    file_names_.insert(target_name);
  }
  return status;
}

// Example: one file "a" of 10 bytes gives 10 + 1 + 49 = 60.
uint64_t InMemoryEnv::ApproximateMemoryUsage() {
  base::AutoLock hold(files_lock_);
  uint64_t total = 0;
  for (const std::string& file_name : file_names_) {
    uint64_t file_size = 0;
    // A name whose size cannot be read is skipped rather than failing the whole sum.
    if (!target()->GetFileSize(file_name, &file_size).ok()) continue;
    total += file_size + file_name.size() + kPerFileOverhead;
  }
  return total;
}

TrackedDatabase::TrackedDatabase(leveldb::DB* db, std::string name,
                                 SharedReadCacheUse use)
    : db_(db), name_(std::move(name)), cache_use_(use) {
  // cache_use_ is already set by the initializer list when Add reads it to raise the use count.
  LevelDbDatabaseTracker::GetInstance()->Add(this);
}

TrackedDatabase::~TrackedDatabase() {
  LevelDbDatabaseTracker::GetInstance()->Remove(this);
}

// static
LevelDbDatabaseTracker* LevelDbDatabaseTracker::GetInstance() {
  // Never destroyed, so the provider registered in the constructor stays valid for every later
  // dump.
  static LevelDbDatabaseTracker* const tracker = new LevelDbDatabaseTracker;
  return tracker;
}

LevelDbDatabaseTracker::LevelDbDatabaseTracker() {
  // provider_ is a member constructed before this body runs, so the registered address points to a
  // built object.
  base::trace_event::MemoryDumpManager::GetInstance()->RegisterDumpProvider(
      &provider_, "LevelDB", nullptr);
}

void LevelDbDatabaseTracker::Add(TrackedDatabase* database) {
  base::AutoLock hold(lock_);
  databases_.push_back(database);
  // Tracker lock, then provider lock; the dump path keeps the same order, so the two locks cannot
  // deadlock.
  provider_.AddCacheUse(database->cache_use(), 1);
}

void LevelDbDatabaseTracker::Remove(TrackedDatabase* database) {
  base::AutoLock hold(lock_);
  std::erase(databases_, database);
  // Paired with Add through the TrackedDatabase constructor and destructor, so each database adds
  // one use and removes one.
  provider_.AddCacheUse(database->cache_use(), -1);
}

void LevelDbDatabaseTracker::VisitDatabases(
    const base::RepeatingCallback<void(const TrackedDatabase&)>& callback) {
  base::AutoLock hold(lock_);
  // The callback runs under the tracker lock, so no database is added or removed mid-visit; the
  // callback must not itself create or destroy a TrackedDatabase, which would need this same lock.
  for (const TrackedDatabase* database : databases_) callback.Run(*database);
}

void LevelDbMemoryDumpProvider::AddCacheUse(SharedReadCacheUse use, int delta) {
  base::AutoLock hold(lock_);
  // The enum values 0 to 3 index the four counters directly.
  use_count_[static_cast<int>(use)] += delta;
}

int LevelDbMemoryDumpProvider::use_count(SharedReadCacheUse use) const {
  base::AutoLock hold(lock_);
  return use_count_[static_cast<int>(use)];
}

bool LevelDbMemoryDumpProvider::OnMemoryDump(
    const base::trace_event::MemoryDumpArgs&, ProcessMemoryDump* pmd) {
  // The live path uses the process singleton; tests call DumpWithGlobals with their own Globals.
  return DumpWithGlobals(Globals::GetInstance(), pmd);
}

bool LevelDbMemoryDumpProvider::DumpWithGlobals(Globals* globals,
                                                ProcessMemoryDump* pmd) {
  // A dump that reached this provider already has its tree.
  if (pmd->GetAllocatorDump("leveldatabase")) return true;
  pmd->CreateAllocatorDump("leveldatabase");
  // Distinct pointers mean separate browser and web caches; a low-end device returns the browser
  // cache for both, and that cache is recorded once, as unified.
  if (globals->browser_block_cache() != globals->web_block_cache()) {
    RecordCacheUsage(globals, SharedReadCacheUse::kBrowser, pmd);
    RecordCacheUsage(globals, SharedReadCacheUse::kWeb, pmd);
  } else {
    RecordCacheUsage(globals, SharedReadCacheUse::kUnified, pmd);
  }
  // The in-memory cache is always recorded, though its charge is 0.
  RecordCacheUsage(globals, SharedReadCacheUse::kInMemory, pmd);
  // Runs after the cache dumps exist, because DumpDatabase reads the recorded cache sizes back
  // from pmd.
  LevelDbDatabaseTracker::GetInstance()->VisitDatabases(base::BindRepeating(
      [](LevelDbMemoryDumpProvider* provider, ProcessMemoryDump* pmd,
         const TrackedDatabase& database) {
        provider->DumpDatabase(database, pmd);
      },
      this, pmd));
  globals->DumpInMemoryEnvs(pmd);
  return true;
}

void LevelDbMemoryDumpProvider::RecordCacheUsage(Globals* globals,
                                                 SharedReadCacheUse use,
                                                 ProcessMemoryDump* pmd) {
  leveldb::Cache* cache;
  switch (use) {
  case SharedReadCacheUse::kWeb:
    cache = globals->web_block_cache();
    break;
  case SharedReadCacheUse::kInMemory:
    cache = GetSharedInMemoryBlockCache();
    break;
  // kBrowser and kUnified both read the browser cache.
  default:
    cache = globals->browser_block_cache();
    break;
  }
  // No dump is made for a null cache.
  if (!cache) return;
  MemoryAllocatorDump* dump =
      pmd->CreateAllocatorDump(GetDumpNameForCache(use));
  dump->AddScalar("size", "bytes", cache->TotalCharge());
  pmd->AddSuballocation(dump->guid(), "malloc/allocated_objects");
}

void LevelDbMemoryDumpProvider::DumpDatabase(const TrackedDatabase& database,
                                             ProcessMemoryDump* pmd) {
  const std::string name = AddressName("leveldatabase/db_", database.db());
  MemoryAllocatorDump* cache_share =
      pmd->CreateAllocatorDump(name + "/block_cache");
  const char* cache_name = GetDumpNameForCache(database.cache_use());
  // Links this database's share to the cache dump as a suballocation, so the share is credited
  // against that cache.
  pmd->AddSuballocation(cache_share->guid(), cache_name);
  const MemoryAllocatorDump* cache_dump = pmd->GetAllocatorDump(cache_name);
  // A use whose cache was not recorded in this dump, such as unified while separate caches exist,
  // counts as an empty cache.
  const uint64_t cache_usage = cache_dump ? cache_dump->GetSizeInternal() : 0;
  // A use count of 0 would divide by zero: count at least this database.
  const uint64_t users =
      static_cast<uint64_t>(std::max(1, use_count(database.cache_use())));
  // Integer division: 1000 bytes over 2 databases gives 500 each; 1000 over 3 gives 333, and the
  // remainder is dropped.
  const uint64_t share = cache_usage / users;
  cache_share->AddScalar("size", "bytes", share);

  MemoryAllocatorDump* dump = pmd->CreateAllocatorDump(name);
  uint64_t total_usage = 0;
  std::string property;
  if (database.db()->GetProperty("leveldb.approximate-memory-usage",
                                 &property)) {
    // A missing property leaves total_usage at 0.
    base::StringToUint64(property, &total_usage);
  }
  // The database's bytes less the whole cache plus its share of it; held
  // at 0 rather than wrapping when the cache outweighs the rest.
  const uint64_t with_share = total_usage + share;
  // Example: total 3000, share 500 and cache 1000 give 3000 + 500 - 1000 = 2500; total 200 with
  // the same share and cache gives 700, not above 1000, so the size is 0.
  dump->AddScalar("size", "bytes",
                  with_share > cache_usage ? with_share - cache_usage : 0);
  // The name string stays out of background dumps, as it does for in-memory environments.
  if (pmd->dump_args().level_of_detail != MemoryDumpLevelOfDetail::kBackground)
    dump->AddString("name", "", database.name());
}

}  // namespace leveldb_lumora

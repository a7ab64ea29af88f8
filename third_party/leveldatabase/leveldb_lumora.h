// The program's glue over LevelDB: block caches shared by every database of
// the process (pruned under memory pressure), in-memory environments, the
// tracker of open databases, and the memory-dump provider that reports
// them all.
#ifndef THIRD_PARTY_LEVELDATABASE_LEVELDB_LUMORA_H_
#define THIRD_PARTY_LEVELDATABASE_LEVELDB_LUMORA_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/env.h>

#include "base/functional/callback.h"
#include "base/memory/memory_pressure_listener.h"
#include "base/synchronization/lock.h"
#include "base/trace_event/memory_dump_provider.h"

namespace leveldb_lumora {

enum class SharedReadCacheUse : int32_t {
  kBrowser = 0,
  kWeb = 1,
  kUnified = 2,
  kInMemory = 3,
};
inline constexpr int kSharedReadCacheUseCount = 4;

// 8 MiB, 1 MiB on a low-end device, or the size a field trial sets.
size_t DefaultBlockCacheSize();

leveldb::Cache* GetSharedBrowserBlockCache();
// The browser cache on a low-end device, which has no web cache.
leveldb::Cache* GetSharedWebBlockCache();
// A cache that keeps nothing, for in-memory databases.
leveldb::Cache* GetSharedInMemoryBlockCache();

// "leveldatabase/block_cache/<browser|web|unified|in_memory>".
const char* GetDumpNameForCache(SharedReadCacheUse use);

class InMemoryEnv;

// The glue's process-wide state: the shared block caches and the tracked
// in-memory environments. Memory pressure prunes the caches.
class Globals : public base::MemoryPressureListener {
 public:
  // Made on the first request for a shared cache, never destroyed.
  static Globals* GetInstance();

  // A low-end device gets no web cache.
  explicit Globals(bool low_end_device);
  Globals(const Globals&) = delete;
  Globals& operator=(const Globals&) = delete;
  ~Globals() override;

  leveldb::Cache* browser_block_cache() const {
    return browser_block_cache_.get();
  }
  // The browser cache when there is no web cache.
  leveldb::Cache* web_block_cache() const;

  void OnMemoryPressure(base::MemoryPressureLevel level) override;

  void AddInMemoryEnv(InMemoryEnv* env);
  void RemoveInMemoryEnv(InMemoryEnv* env);
  // Reports each tracked environment under "leveldatabase/memenv_0x<addr>".
  void DumpInMemoryEnvs(base::trace_event::ProcessMemoryDump* pmd);

 private:
  std::unique_ptr<leveldb::Cache> web_block_cache_;
  std::unique_ptr<leveldb::Cache> browser_block_cache_;
  base::Lock in_memory_envs_lock_;
  std::vector<InMemoryEnv*> in_memory_envs_;
  base::AsyncMemoryPressureListenerRegistration memory_pressure_registration_;
};

namespace internal {
// Made before the wrapper that forwards to it.
struct MemoryEnvHolder {
  std::unique_ptr<leveldb::Env> memory_env;
};
}  // namespace internal

// An environment whose files live in memory; it reports its files' bytes.
class InMemoryEnv : private internal::MemoryEnvHolder,
                    public leveldb::EnvWrapper {
 public:
  // Joins the tracked environments until destroyed.
  explicit InMemoryEnv(std::string name);
  InMemoryEnv(const InMemoryEnv&) = delete;
  InMemoryEnv& operator=(const InMemoryEnv&) = delete;
  ~InMemoryEnv() override;

  leveldb::Status NewWritableFile(const std::string& fname,
                                  leveldb::WritableFile** result) override;
  leveldb::Status NewAppendableFile(const std::string& fname,
                                    leveldb::WritableFile** result) override;
  leveldb::Status RemoveFile(const std::string& fname) override;
  leveldb::Status RenameFile(const std::string& src,
                             const std::string& target) override;

  // Each file's size plus its name's length plus 49 for its bookkeeping;
  // a file whose size cannot be read is left out.
  uint64_t ApproximateMemoryUsage();

  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  base::Lock files_lock_;
  std::set<std::string> file_names_;
};

// An open database as the tracker knows it; tracked while it lives.
class TrackedDatabase {
 public:
  TrackedDatabase(leveldb::DB* db, std::string name, SharedReadCacheUse use);
  TrackedDatabase(const TrackedDatabase&) = delete;
  TrackedDatabase& operator=(const TrackedDatabase&) = delete;
  ~TrackedDatabase();

  leveldb::DB* db() const { return db_; }
  const std::string& name() const { return name_; }
  SharedReadCacheUse cache_use() const { return cache_use_; }

 private:
  leveldb::DB* db_;
  std::string name_;
  SharedReadCacheUse cache_use_;
};

class LevelDbMemoryDumpProvider : public base::trace_event::MemoryDumpProvider {
 public:
  bool OnMemoryDump(const base::trace_event::MemoryDumpArgs& args,
                    base::trace_event::ProcessMemoryDump* pmd) override;
  // The same over given globals.
  bool DumpWithGlobals(Globals* globals,
                       base::trace_event::ProcessMemoryDump* pmd);

  void AddCacheUse(SharedReadCacheUse use, int delta);
  int use_count(SharedReadCacheUse use) const;

 private:
  void RecordCacheUsage(Globals* globals, SharedReadCacheUse use,
                        base::trace_event::ProcessMemoryDump* pmd);
  void DumpDatabase(const TrackedDatabase& database,
                    base::trace_event::ProcessMemoryDump* pmd);

  mutable base::Lock lock_;
  int use_count_[kSharedReadCacheUseCount] = {};
};

class LevelDbDatabaseTracker {
 public:
  // Made on first use, never destroyed; registers its provider as
  // "LevelDB".
  static LevelDbDatabaseTracker* GetInstance();

  // Runs |callback| for each tracked database, in the order tracked.
  void VisitDatabases(
      const base::RepeatingCallback<void(const TrackedDatabase&)>& callback);

  LevelDbMemoryDumpProvider* provider() { return &provider_; }

 private:
  friend class TrackedDatabase;
  LevelDbDatabaseTracker();

  void Add(TrackedDatabase* database);
  void Remove(TrackedDatabase* database);

  base::Lock lock_;
  std::vector<TrackedDatabase*> databases_;
  LevelDbMemoryDumpProvider provider_;
};

}  // namespace leveldb_lumora

#endif  // THIRD_PARTY_LEVELDATABASE_LEVELDB_LUMORA_H_

/*
 * Reads the cache, schema and statement memory of a SQLite connection through sqlite3_db_status
 * and writes them into one allocator dump per provider. The owner's ResetDatabase and the dump
 * path both take the same lock around the connection pointer, so reading the sizes and clearing
 * the pointer never overlap.
 */
#include "base/trace_event/sql_memory_dump_provider.h"

#include <cinttypes>
#include <cstdio>

#include <sqlite3.h>

#include "base/task/sequenced_task_runner.h"
#include "base/trace_event/memory_dump_manager.h"
#include "base/trace_event/process_memory_dump.h"

namespace base::trace_event {

SqlDatabaseMemoryDumpProvider::SqlDatabaseMemoryDumpProvider(sqlite3* db,
                                                             std::string name)
    : db_(db), connection_name_(std::move(name)) {}

SqlDatabaseMemoryDumpProvider::~SqlDatabaseMemoryDumpProvider() = default;

void SqlDatabaseMemoryDumpProvider::Register() {
  MemoryDumpManager::GetInstance()->RegisterDumpProvider(this, "Sql", nullptr);
}

void SqlDatabaseMemoryDumpProvider::ResetDatabase() {
  AutoLock hold(lock_);
  db_ = nullptr;
}

SqlDatabaseMemoryDumpProvider::MemoryUsage
SqlDatabaseMemoryDumpProvider::GetDbMemoryUsage() {
  AutoLock hold(lock_);
  MemoryUsage usage;
  if (!db_) return usage;
  int highwater = 0;
  // Only the current value is kept; the high-water mark is discarded and not reset.
  sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &usage.cache_size,
                    &highwater, /*resetFlg=*/0);
  sqlite3_db_status(db_, SQLITE_DBSTATUS_SCHEMA_USED, &usage.schema_size,
                    &highwater, 0);
  sqlite3_db_status(db_, SQLITE_DBSTATUS_STMT_USED, &usage.statement_size,
                    &highwater, 0);
  usage.is_valid = true;
  return usage;
}

bool SqlDatabaseMemoryDumpProvider::OnMemoryDump(const MemoryDumpArgs& args,
                                                 ProcessMemoryDump* pmd) {
  // The light level reports nothing but still succeeds, while a cleared connection makes the dump
  // fail.
  if (args.level_of_detail == MemoryDumpLevelOfDetail::kLight) return true;
  const MemoryUsage usage = GetDbMemoryUsage();
  if (!usage.is_valid) return false;
  char address[32];
  // The provider's own address in upper-case hex makes each provider's name distinct. For example,
  // an empty name gives "sqlite/Unknown_connection/0x" followed by that address.
  std::snprintf(address, sizeof(address), "0x%" PRIXPTR,
                reinterpret_cast<uintptr_t>(this));
  std::string name = "sqlite/";
  name += connection_name_.empty() ? "Unknown" : connection_name_;
  name += "_connection/";
  name += address;
  MemoryAllocatorDump* dump = pmd->CreateAllocatorDump(name);
  // The sum is taken in 32 bits, as the connection reports its sizes.
  const int32_t total =
      static_cast<int32_t>(static_cast<uint32_t>(usage.cache_size) +
                           static_cast<uint32_t>(usage.schema_size) +
                           static_cast<uint32_t>(usage.statement_size));
  // Sign-extends before widening, so a negative 32-bit value such as -1 becomes 0xFFFFFFFFFFFFFFFF
  // rather than 0xFFFFFFFF.
  auto extend = [](int32_t value) {
    return static_cast<uint64_t>(static_cast<int64_t>(value));
  };
  // "size" is added first, and the dump's size is taken from that entry.
  dump->AddScalar("size", "bytes", extend(total));
  dump->AddScalar("cache_size", "bytes", extend(usage.cache_size));
  dump->AddScalar("schema_size", "bytes", extend(usage.schema_size));
  dump->AddScalar("statement_size", "bytes", extend(usage.statement_size));
  return true;
}

}  // namespace base::trace_event

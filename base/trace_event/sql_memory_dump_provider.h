// Reports the memory of one SQLite connection: its page cache, schema and
// prepared statements. One provider per connection; it outlives the
// connection, whose owner clears it on close.
#ifndef BASE_TRACE_EVENT_SQL_MEMORY_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_SQL_MEMORY_DUMP_PROVIDER_H_

#include <cstdint>
#include <string>

#include "base/synchronization/lock.h"
#include "base/trace_event/memory_dump_provider.h"

struct sqlite3;

namespace base::trace_event {

class SqlDatabaseMemoryDumpProvider : public MemoryDumpProvider {
 public:
  struct MemoryUsage {
    bool is_valid = false;
    int32_t cache_size = 0;
    int32_t schema_size = 0;
    int32_t statement_size = 0;
  };

  // |name| may be empty.
  SqlDatabaseMemoryDumpProvider(sqlite3* db, std::string name);
  ~SqlDatabaseMemoryDumpProvider() override;

  // Registers the provider under "Sql", without a task runner.
  void Register();

  // Called by the connection's owner when it closes.
  void ResetDatabase();

  MemoryUsage GetDbMemoryUsage();

  // Nothing at the light level; false without a connection.
  bool OnMemoryDump(const MemoryDumpArgs& args,
                    ProcessMemoryDump* pmd) override;

 private:
  Lock lock_;
  sqlite3* db_;
  const std::string connection_name_;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_SQL_MEMORY_DUMP_PROVIDER_H_

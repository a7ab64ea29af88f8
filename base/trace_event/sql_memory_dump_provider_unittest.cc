/*
 * Runs the SQL provider against an in-memory SQLite connection that holds one table and one
 * prepared statement, so schema and statement memory are nonzero.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/trace_event/process_memory_dump.h"
#include "base/trace_event/sql_memory_dump_provider.h"

namespace base::trace_event {
namespace {

class SqlMemoryDumpProviderTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db_,
                           "CREATE TABLE t (a INTEGER, b TEXT);"
                           "INSERT INTO t VALUES (1, 'one');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The statement stays prepared for the whole test so that the statement size is above zero.
    // TearDown finalizes it before closing the connection.
    ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT b FROM t WHERE a = ?", -1,
                                 &statement_, nullptr),
              SQLITE_OK);
  }
  void TearDown() override {
    sqlite3_finalize(statement_);
    sqlite3_close(db_);
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

TEST_F(SqlMemoryDumpProviderTest, ConnectionIsReportedUnderItsName) {
  struct {
    const char* connection;
    const char* prefix;
  } cases[] = {{"History", "sqlite/History_connection/0x"},
               {"", "sqlite/Unknown_connection/0x"}};
  for (const auto& c : cases) {
    // Each case checks the name prefix, with an empty connection name becoming "Unknown", and then
    // checks the full name, which ends in the provider's address.
    SqlDatabaseMemoryDumpProvider provider(db_, c.connection);
    const auto usage = provider.GetDbMemoryUsage();
    ASSERT_TRUE(usage.is_valid);
    EXPECT_GT(usage.schema_size, 0);
    EXPECT_GT(usage.statement_size, 0);

    ProcessMemoryDump pmd(Token(1, 1),
                          MemoryDumpArgs{MemoryDumpLevelOfDetail::kDetailed});
    EXPECT_TRUE(provider.OnMemoryDump(pmd.dump_args(), &pmd));
    ASSERT_EQ(pmd.allocator_dumps().size(), 1u);
    const auto& [name, dump] = *pmd.allocator_dumps().begin();
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    char address[32];
    std::snprintf(
        address, sizeof(address), "%lX",
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&provider)));
    EXPECT_EQ(name, std::string(c.prefix) + address);
    EXPECT_EQ(dump->guid(), pmd.GetDumpId(name));
    // The size entry equals the plain sum of the three sizes. The four entries are that size plus
    // one for each part.
    EXPECT_EQ(dump->GetSizeInternal(),
              static_cast<uint64_t>(usage.cache_size + usage.schema_size +
                                    usage.statement_size));
    EXPECT_EQ(dump->entries().size(), 4u);
  }
}

TEST_F(SqlMemoryDumpProviderTest, LightLevelAndClosedConnection) {
  SqlDatabaseMemoryDumpProvider provider(db_, "Cookies");
  ProcessMemoryDump light(Token(1, 1),
                          MemoryDumpArgs{MemoryDumpLevelOfDetail::kLight});
  // At the light level the dump succeeds and creates nothing.
  EXPECT_TRUE(provider.OnMemoryDump(light.dump_args(), &light));
  EXPECT_TRUE(light.allocator_dumps().empty());

  // After the reset the usage is invalid, and a dump with default arguments returns false without
  // creating a dump.
  provider.ResetDatabase();
  EXPECT_FALSE(provider.GetDbMemoryUsage().is_valid);
  ProcessMemoryDump detailed(Token(1, 1), MemoryDumpArgs{});
  EXPECT_FALSE(provider.OnMemoryDump(detailed.dump_args(), &detailed));
  EXPECT_TRUE(detailed.allocator_dumps().empty());
}

}  // namespace
}  // namespace base::trace_event

// One registry hive: a SQLite database of keys and values, shared by the
// processes of the machine (WAL journal, busy timeout). The registry calls
// (registry.cc) run each of their steps in one transaction of this class.
#ifndef WIN32_MACHINE_REGISTRY_HIVE_H_
#define WIN32_MACHINE_REGISTRY_HIVE_H_

#include <memory>
#include <string>
#include <string_view>

#include "win32/types.h"

struct sqlite3;

namespace win32::registry_internal {

// What a hive holds, which decides how it is seeded and how the 32-bit view
// redirects below it.
enum class HiveKind { kMachine, kUsers, kUser };

// The id of every hive's root key.
inline constexpr int64_t kRootKeyId = 1;

struct KeyRow {
  int64_t id = 0;
  int64_t parent = 0;
  std::u16string name;
  bool is_volatile = false;
  bool is_link = false;
  std::u16string mount;    // Windows path of the hive loaded here, if any.
  int64_t last_write = 0;  // FILETIME ticks.
};

struct ValueRow {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};

struct KeyStats {
  DWORD sub_keys = 0;
  DWORD max_sub_key_length = 0;
  DWORD values = 0;
  DWORD max_value_name_length = 0;
  DWORD max_value_length = 0;
};

class Hive {
 public:
  // Opens (creating and seeding when new) the hive database at |host_path|.
  static DWORD Open(const std::string& host_path, HiveKind kind,
                    std::unique_ptr<Hive>* out);
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;
  ~Hive();

  HiveKind kind() const { return kind_; }
  const std::string& host_path() const { return host_path_; }

  // Leaves the connection open without closing it: for a forked child, whose
  // inherited connection belongs to the parent.
  void Abandon() { db_ = nullptr; }

  // A transaction; writers take the write lock at once so that two
  // processes never deadlock upgrading.
  class Transaction {
   public:
    Transaction(Hive* hive, bool write);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();  // Rolls back unless committed.
    DWORD error() const { return error_; }
    DWORD Commit();

   private:
    Hive* hive_;
    DWORD error_ = 0;
    bool open_ = false;
  };

  // All of these run inside a transaction. Missing keys and values give
  // ERROR_FILE_NOT_FOUND.
  DWORD GetKey(int64_t id, KeyRow* row);
  DWORD FindChild(int64_t parent, std::u16string_view name, KeyRow* row);
  // Creates the child, or finds it when it exists (|*created| false).
  DWORD CreateChild(int64_t parent, std::u16string_view name, bool is_volatile,
                    bool is_link, KeyRow* row, bool* created);
  DWORD ChildAt(int64_t parent, DWORD index, KeyRow* row);
  DWORD HasChildren(int64_t id, bool* has);
  // Deletes one key and its values.
  DWORD DeleteKey(int64_t id);
  // Deletes every key below |id| (and |id| too when |include_self|), with
  // their values. Refuses (ERROR_ACCESS_DENIED) when a loaded hive is below.
  DWORD DeleteSubtree(int64_t id, bool include_self);
  DWORD SetMount(int64_t id, std::u16string_view file);
  DWORD Touch(int64_t id);
  DWORD Stats(int64_t id, KeyStats* stats);

  DWORD GetValue(int64_t key, std::u16string_view name, ValueRow* row);
  DWORD SetValue(int64_t key, std::u16string_view name, DWORD type,
                 const BYTE* data, DWORD size);
  DWORD DeleteValue(int64_t key, std::u16string_view name);
  DWORD DeleteAllValues(int64_t key);
  DWORD ValueAt(int64_t key, DWORD index, ValueRow* row);

 private:
  Hive(sqlite3* db, std::string host_path, HiveKind kind);
  DWORD Exec(const char* sql);
  DWORD Seed();

  sqlite3* db_;
  std::string host_path_;
  HiveKind kind_;
};

// The current time as FILETIME ticks.
int64_t FileTimeNow();

}  // namespace win32::registry_internal

#endif  // WIN32_MACHINE_REGISTRY_HIVE_H_

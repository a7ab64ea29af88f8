// One registry hive: a SQLite database of keys and values, shared by the
// processes of the machine (WAL journal, busy timeout). The registry calls
// (registry.cc) run each of their steps in one transaction of this class.
#ifndef WIN32_MACHINE_REGISTRY_HIVE_H_
#define WIN32_MACHINE_REGISTRY_HIVE_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "win32/types.h"

struct sqlite3;
struct sqlite3_stmt;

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
  std::u16string mount;       // Windows path of the hive loaded here, if any.
  int64_t last_write = 0;     // FILETIME ticks.
  std::u16string class_name;  // Given when the key was created; may be empty.
};

struct ValueRow {
  std::u16string name;
  DWORD type = 0;
  std::string data;
};

// Where the last enumeration call on an open key stopped, so that the next
// index seeks from there instead of counting from the start. It holds only
// while the key's last-write time is the one it was taken at: every change to
// a key's values or sub-keys sets that time.
struct EnumCursor {
  bool valid = false;
  int64_t last_write = 0;
  DWORD index = 0;
  int64_t row = 0;     // Values: the row id of the entry at |index|.
  std::string folded;  // Sub-keys: the folded name of the entry at |index|.
};

// The largest value data the store takes, checked before data reaches it.
inline constexpr DWORD kMaxValueSize = 512u << 20;

struct KeyStats {
  DWORD sub_keys = 0;
  DWORD max_sub_key_length = 0;
  DWORD max_class_length = 0;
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
  void Abandon();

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
    std::unique_lock<std::recursive_mutex> guard_;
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
  // The sub-key at |index| in name order, outside any transaction:
  // ERROR_KEY_DELETED when the parent is gone. |cursor| speeds up a pass
  // over the indexes in order.
  DWORD ChildAtOfLiveKey(int64_t parent, DWORD index, KeyRow* row,
                         EnumCursor* cursor);
  DWORD HasChildren(int64_t id, bool* has);
  // Deletes one key and its values.
  DWORD DeleteKey(int64_t id);
  // Deletes every key below |id| (and |id| too when |include_self|), with
  // their values. Refuses (ERROR_ACCESS_DENIED) when a loaded hive is below.
  DWORD DeleteSubtree(int64_t id, bool include_self);
  DWORD SetMount(int64_t id, std::u16string_view file);
  DWORD SetClass(int64_t id, std::u16string_view class_name);
  DWORD Touch(int64_t id);
  DWORD Stats(int64_t id, KeyStats* stats);

  DWORD GetValue(int64_t key, std::u16string_view name, ValueRow* row);
  DWORD SetValue(int64_t key, std::u16string_view name, DWORD type,
                 const BYTE* data, DWORD size);
  DWORD DeleteValue(int64_t key, std::u16string_view name);
  DWORD DeleteAllValues(int64_t key);
  // The value at |index| in the order of writing; as ChildAtOfLiveKey.
  DWORD ValueAtOfLiveKey(int64_t key, DWORD index, ValueRow* row,
                         EnumCursor* cursor);
  // Needs no transaction: ERROR_KEY_DELETED when the key is gone.
  DWORD GetValueOfLiveKey(int64_t key, std::u16string_view name, ValueRow* row);

  // The statements this hive keeps prepared, by the address of their SQL
  // (a literal); Release resets them. Used by registry_hive.cc alone.
  int Acquire(const char* sql, sqlite3_stmt** stmt);
  void Release(const char* sql, sqlite3_stmt* stmt);

 private:
  Hive(sqlite3* db, std::string host_path, HiveKind kind);
  DWORD Exec(const char* sql);
  DWORD RunKept(const char* sql);
  DWORD Seed();
  // Brings a hive made by an older version of this code up to the schema.
  DWORD Upgrade();

  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };

  sqlite3* db_;
  std::string host_path_;
  HiveKind kind_;
  // One connection serves the process's threads: a transaction, or a
  // statement outside one, holds this for its length.
  std::recursive_mutex lock_;
  std::unordered_map<const char*, Kept> kept_;
};

// The current time as FILETIME ticks.
int64_t FileTimeNow();

}  // namespace win32::registry_internal

#endif  // WIN32_MACHINE_REGISTRY_HIVE_H_

/*
 * Stores one registry hive in an SQLite database. The keys table forms a tree through parent ids
 * with id 1 as its root, vals holds each key's values, and meta records whether the hive was
 * seeded. Hive owns the connection and keeps one prepared statement per SQL text, which Statement
 * borrows through Acquire and returns through Release. Names match case-insensitively through a
 * folded column. Transaction joins the hive's lock with an SQLite transaction, while enumeration
 * runs single statements and seeks from an EnumCursor checked against the key's last-write time.
 */
#include "win32/machine/registry_hive.h"

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "win32/user32/char_case.h"
#include "win32/errors.h"
#include "win32/machine/text.h"

namespace win32::registry_internal {

namespace {

// Long enough for any real writer of the machine to finish.
constexpr int kBusyTimeoutMs = 30000;

// Bits of keys.flags.
constexpr int kFlagVolatile = 1;
constexpr int kFlagLink = 2;

// Every statement is IF NOT EXISTS or INSERT OR IGNORE, so running the schema on an existing hive
// changes nothing. The last statement makes the root key: id 1 under parent 0 with an empty name.
// UNIQUE(parent, folded) keeps sibling names distinct whatever their case.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"  // Ids are never reused, so a
                                               // stale handle stays stale.
    "  parent INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"    // UTF-16 as written.
    "  folded BLOB NOT NULL,"  // Upper-cased UTF-16, big-endian: sorts by unit.
    "  flags INTEGER NOT NULL DEFAULT 0,"
    "  mount TEXT,"
    "  last_write INTEGER NOT NULL DEFAULT 0,"
    "  class BLOB,"  // UTF-16 as written; NULL when the key has none.
    "  UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key INTEGER NOT NULL,"
    "  name BLOB NOT NULL,"
    "  folded BLOB NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  UNIQUE(key, folded));"
    // Values enumerate in row order: this index lets a pass seek from the
    // last row it returned instead of sorting the key's values every call.
    "CREATE INDEX IF NOT EXISTS vals_by_key ON vals(key);"
    "CREATE TABLE IF NOT EXISTS meta(name TEXT PRIMARY KEY, value TEXT);"
    "INSERT OR IGNORE INTO keys(id, parent, name, folded) "
    "  VALUES(1, 0, x'', x'');";

// Only the low byte, the primary result code, is examined, so extended codes map with their
// family. For example, SQLITE_IOERR_READ (266) becomes 10, which is SQLITE_IOERR, and falls to
// ERROR_REGISTRY_IO_FAILED.
DWORD ErrorFromSqlite(int rc) {
  switch (rc & 0xFF) {
  case SQLITE_OK:
  case SQLITE_ROW:
  case SQLITE_DONE:
    return ERROR_SUCCESS;
  case SQLITE_FULL:
    return ERROR_DISK_FULL;
  case SQLITE_CORRUPT:
  case SQLITE_NOTADB:
    return ERROR_BADDB;
  case SQLITE_CANTOPEN:
    return ERROR_CANTOPEN;
  case SQLITE_PERM:
  case SQLITE_READONLY:
    return ERROR_ACCESS_DENIED;
  default:
    return ERROR_REGISTRY_IO_FAILED;
  }
}

// The bytes of the UTF-16 units in host byte order, as stored in the name and class columns and
// read back by ColumnName.
std::string NameBytes(std::u16string_view name) {
  return std::string(reinterpret_cast<const char*>(name.data()),
                     name.size() * sizeof(char16_t));
}

// Each unit is upper-cased and written high byte first, so SQLite's byte-wise blob comparison
// orders names by unit value. For example, "a" becomes 00 41 and sorts before "[" at 00 5B,
// although the unfolded "a" is larger.
std::string FoldedBytes(std::u16string_view name) {
  std::string out;
  out.reserve(name.size() * 2);
  for (char16_t c : name) {
    const char16_t upper = UpperCaseUnit(c);
    out.push_back(static_cast<char>(upper >> 8));
    out.push_back(static_cast<char>(upper & 0xFF));
  }
  return out;
}

// One use of a statement the hive keeps prepared: reset and unbound when
// done, so that it holds no read lock between calls.
class Statement {
 public:
  // A failed Acquire leaves its code in rc_. Every later bind is then skipped, and Step returns
  // that first error.
  Statement(Hive* hive, const char* sql) : hive_(hive), sql_(sql) {
    rc_ = hive_->Acquire(sql, &stmt_);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { hive_->Release(sql_, stmt_); }

  void Int(int index, int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, index, value);
  }
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so |bytes| may go away right after the call.
  void Blob(int index, const std::string& bytes) {
    // A non-null pointer keeps an empty blob from becoming NULL.
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_blob64(stmt_, index, bytes.data() ? bytes.data() : "",
                                bytes.size(), SQLITE_TRANSIENT);
    }
  }
  // Bytes the caller keeps alive until the statement is done.
  void StaticBlob(int index, const void* data, size_t size) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_blob64(stmt_, index, data ? data : "", size,
                                SQLITE_STATIC);
    }
  }
  void Text(int index, const std::string& text) {
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_text(stmt_, index, text.c_str(),
                              static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
  }

  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() {
    // A failure from Acquire or a bind is returned here without stepping.
    if (rc_ != SQLITE_OK) return rc_;
    return sqlite3_step(stmt_);
  }
  // The error of a statement that returns no rows.
  DWORD Run() {
    const int rc = Step();
    // SQLITE_ROW also counts as success, so a statement that happens to yield a row is not an
    // error.
    return rc == SQLITE_DONE || rc == SQLITE_ROW ? ERROR_SUCCESS
                                                 : ErrorFromSqlite(rc);
  }

  int64_t ColumnInt(int column) { return sqlite3_column_int64(stmt_, column); }
  bool ColumnIsNull(int column) {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
  }
  std::string ColumnBytes(int column) {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    // A NULL column yields an empty string.
    return data ? std::string(static_cast<const char*>(data), size)
                : std::string();
  }
  std::u16string ColumnName(int column) {
    const std::string bytes = ColumnBytes(column);
    // An odd byte count loses its last byte, and a NULL column, such as a key without a class,
    // becomes an empty name.
    std::u16string name(bytes.size() / 2, u'\0');
    memcpy(name.data(), bytes.data(), name.size() * 2);
    return name;
  }
  std::u16string ColumnUtf8Text(int column) {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return text ? Utf8ToUtf16(std::string_view(
                      reinterpret_cast<const char*>(text), size))
                : std::u16string();
  }

 private:
  Hive* hive_;
  const char* sql_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

// The column order that ReadKeyRow expects. The trailing space lets a WHERE clause follow
// directly.
#define QUISK_KEY_COLUMNS                                                      \
  "SELECT id, parent, name, flags, mount, last_write, class FROM keys "

void ReadKeyRow(Statement& s, KeyRow* row) {
  row->id = s.ColumnInt(0);
  row->parent = s.ColumnInt(1);
  row->name = s.ColumnName(2);
  const int64_t flags = s.ColumnInt(3);
  row->is_volatile = flags & kFlagVolatile;
  row->is_link = flags & kFlagLink;
  // A non-NULL mount marks a key with a hive loaded on it, which DeleteSubtree refuses to delete.
  row->mount = s.ColumnIsNull(4) ? std::u16string() : s.ColumnUtf8Text(4);
  row->last_write = s.ColumnInt(5);
  row->class_name = s.ColumnName(6);
}

// Reads the (name, type, data) row of a value query.
DWORD StepValueRow(Statement& s, ValueRow* row) {
  const int rc = s.Step();
  // No row means no value of that name.
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  row->name = s.ColumnName(0);
  row->type = static_cast<DWORD>(s.ColumnInt(1));
  row->data = s.ColumnBytes(2);
  return ERROR_SUCCESS;
}

// |blob| and |b| both bind parameter 2, so a caller gives one of them or neither. Only the first
// row is read, and no row maps to ERROR_FILE_NOT_FOUND.
DWORD QueryKey(Hive* hive, const char* sql, int64_t a, const std::string* blob,
               int64_t b, bool with_b, KeyRow* row) {
  Statement s(hive, sql);
  s.Int(1, a);
  if (blob) s.Blob(2, *blob);
  if (with_b) s.Int(2, b);
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  ReadKeyRow(s, row);
  return ERROR_SUCCESS;
}

}  // namespace

// For example, one second and 500 ns past the Unix epoch gives 116444736000000000 + 10000000 + 5.
int64_t FileTimeNow() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // 100-nanosecond ticks between 1601-01-01 and 1970-01-01.
  constexpr int64_t kEpochDelta = 116444736000000000;
  return kEpochDelta + static_cast<int64_t>(now.tv_sec) * 10000000 +
         now.tv_nsec / 100;
}

Hive::Hive(sqlite3* db, std::string host_path, HiveKind kind)
    : db_(db), host_path_(std::move(host_path)), kind_(kind) {}

// Kept statements are finalized before the connection is closed, so that sqlite3_close_v2 can
// close it at once rather than leave it waiting on them.
Hive::~Hive() {
  if (!db_) return;
  for (auto& [sql, kept] : kept_) sqlite3_finalize(kept.stmt);
  sqlite3_close_v2(db_);
}

// Afterwards the destructor does nothing, since db_ is null.
void Hive::Abandon() {
  // The statements belong to the connection, which is not ours to touch.
  kept_.clear();
  db_ = nullptr;
}

int Hive::Acquire(const char* sql, sqlite3_stmt** stmt) {
  // try_emplace adds an empty slot on first use of this SQL. The statement is then prepared once
  // as persistent, and the slot is removed again when preparing fails, so a later call retries.
  auto [it, added] = kept_.try_emplace(sql);
  Kept& kept = it->second;
  if (added) {
    const int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT,
                                      &kept.stmt, nullptr);
    if (rc != SQLITE_OK) {
      kept_.erase(it);
      *stmt = nullptr;
      return rc;
    }
  }
  if (kept.busy) {
    // The same statement is in use further up the stack: a one-off copy.
    *stmt = nullptr;
    return sqlite3_prepare_v2(db_, sql, -1, stmt, nullptr);
  }
  kept.busy = true;
  *stmt = kept.stmt;
  return SQLITE_OK;
}

void Hive::Release(const char* sql, sqlite3_stmt* stmt) {
  if (!stmt) return;
  const auto it = kept_.find(sql);
  // A statement that is not the kept one is a one-off copy from Acquire and is finalized. The kept
  // one is reset, unbound and marked free.
  if (it == kept_.end() || it->second.stmt != stmt) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  it->second.busy = false;
}

DWORD Hive::Exec(const char* sql) {
  return ErrorFromSqlite(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

DWORD Hive::Open(const std::string& host_path, HiveKind kind,
                 std::unique_ptr<Hive>* out) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(host_path.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The Hive is made before the result is checked, so its destructor closes whatever handle
  // sqlite3_open_v2 returned, on failure too.
  std::unique_ptr<Hive> hive(new Hive(db, host_path, kind));
  if (rc != SQLITE_OK) return ErrorFromSqlite(rc);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // Switching to WAL needs a moment of exclusive access, which a process
  // opening the same new file at the same time may hold.
  DWORD error = ERROR_SUCCESS;
  // Up to 100 tries 10 ms apart, about one second, repeated only while the result is SQLITE_BUSY
  // or SQLITE_LOCKED. Any other result, success included, ends the loop.
  for (int attempt = 0; attempt < 100; ++attempt) {
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) break;
    usleep(10000);
  }
  if ((error = ErrorFromSqlite(rc)) != ERROR_SUCCESS) return error;
  if ((error = hive->Exec("PRAGMA synchronous=NORMAL")) != ERROR_SUCCESS) {
    return error;
  }
  // Checkpoints leave the WAL file at its largest unless told otherwise.
  if ((error = hive->Exec("PRAGMA journal_size_limit=4194304")) !=
      ERROR_SUCCESS) {
    return error;
  }
  {
    // Schema, upgrade and seeding run in one write transaction. When two processes open a new file
    // together, the second's BEGIN IMMEDIATE waits, then finds the 'seeded' row and does not seed
    // again. Any early return leaves the Transaction to roll back.
    Transaction transaction(hive.get(), /*write=*/true);
    if ((error = transaction.error()) != ERROR_SUCCESS) return error;
    if ((error = hive->Exec(kSchema)) != ERROR_SUCCESS) return error;
    if ((error = hive->Upgrade()) != ERROR_SUCCESS) return error;
    Statement seeded(hive.get(), "SELECT 1 FROM meta WHERE name='seeded'");
    rc = seeded.Step();
    if (rc == SQLITE_DONE) {
      if ((error = hive->Seed()) != ERROR_SUCCESS) return error;
      error = hive->Exec("INSERT INTO meta VALUES('seeded', '1')");
      if (error != ERROR_SUCCESS) return error;
    } else if (rc != SQLITE_ROW) {
      return ErrorFromSqlite(rc);
    }
    // A failure anywhere leaves *out untouched, and the hive is closed as it goes out of scope.
    if ((error = transaction.Commit()) != ERROR_SUCCESS) return error;
  }
  *out = std::move(hive);
  return ERROR_SUCCESS;
}

// Preparing a query of the class column fails when the column is missing, and the column is then
// added. This runs inside Open's write transaction.
DWORD Hive::Upgrade() {
  // Hives from before class names were kept lack their column.
  sqlite3_stmt* probe = nullptr;
  const int rc = sqlite3_prepare_v2(db_, "SELECT class FROM keys LIMIT 0", -1,
                                    &probe, nullptr);
  sqlite3_finalize(probe);
  if (rc == SQLITE_OK) return ERROR_SUCCESS;
  return Exec("ALTER TABLE keys ADD COLUMN class BLOB");
}

DWORD Hive::RunKept(const char* sql) {
  Statement s(this, sql);
  return s.Run();
}

// The hive's lock is held for the whole transaction. BEGIN IMMEDIATE takes SQLite's write lock at
// the start, so a busy database fails here rather than at a later write. open_ is set only when
// BEGIN succeeded.
Hive::Transaction::Transaction(Hive* hive, bool write)
    : hive_(hive), guard_(hive->lock_) {
  error_ = hive_->RunKept(write ? "BEGIN IMMEDIATE" : "BEGIN");
  open_ = error_ == ERROR_SUCCESS;
}

Hive::Transaction::~Transaction() {
  // An uncommitted transaction is rolled back when it goes out of scope.
  if (open_) hive_->RunKept("ROLLBACK");
}

// A failed BEGIN is reported again here. A failed COMMIT is rolled back at once, and open_ was
// cleared first so that the destructor does not roll back a second time.
DWORD Hive::Transaction::Commit() {
  if (!open_) return error_;
  open_ = false;
  const DWORD error = hive_->RunKept("COMMIT");
  if (error != ERROR_SUCCESS) hive_->RunKept("ROLLBACK");
  return error;
}

DWORD Hive::GetKey(int64_t id, KeyRow* row) {
  return QueryKey(this, QUISK_KEY_COLUMNS "WHERE id=?1", id, nullptr, 0, false,
                  row);
}

// Matching by folded bytes makes "run", "Run" and "RUN" the same child.
DWORD Hive::FindChild(int64_t parent, std::u16string_view name, KeyRow* row) {
  const std::string folded = FoldedBytes(name);
  return QueryKey(this, QUISK_KEY_COLUMNS "WHERE parent=?1 AND folded=?2",
                  parent, &folded, 0, false, row);
}

// INSERT OR IGNORE leaves an existing sibling of the same folded name alone. sqlite3_changes then
// reports 0, and that sibling's row is returned with *created false; for example, creating "Foo"
// where "FOO" exists yields FOO's row. A new key also updates its parent's last_write.
DWORD Hive::CreateChild(int64_t parent, std::u16string_view name,
                        bool is_volatile, bool is_link, KeyRow* row,
                        bool* created) {
  Statement s(this, "INSERT OR IGNORE INTO keys(parent, name, folded, flags, "
                    "last_write) VALUES(?1, ?2, ?3, ?4, ?5)");
  s.Int(1, parent);
  s.Blob(2, NameBytes(name));
  s.Blob(3, FoldedBytes(name));
  s.Int(4, (is_volatile ? kFlagVolatile : 0) | (is_link ? kFlagLink : 0));
  const int64_t now = FileTimeNow();
  s.Int(5, now);
  const DWORD error = s.Run();
  if (error != ERROR_SUCCESS) return error;
  *created = sqlite3_changes(db_) > 0;
  if (!*created) return FindChild(parent, name, row);
  // A new row is known without reading it back.
  row->id = sqlite3_last_insert_rowid(db_);
  row->parent = parent;
  row->name = std::u16string(name);
  row->is_volatile = is_volatile;
  row->is_link = is_link;
  row->mount.clear();
  row->last_write = now;
  row->class_name.clear();
  return Touch(parent);
}

DWORD Hive::ChildAtOfLiveKey(int64_t parent, DWORD index, KeyRow* row,
                             EnumCursor* cursor) {
  // Sub-keys enumerate in the order of their folded names; as
  // ValueAtOfLiveKey, with the folded name for the place to seek from.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // A seek is tried only when the caller repeats the cursor's index or asks for the next one. Any
  // other index, or an invalid cursor, starts at attempt 1, which counts |index| children in
  // folded order with OFFSET.
  const bool seek =
      cursor->valid && (index == cursor->index || index == cursor->index + 1);
  // Each query joins the parent row p to at most one child c. No row at all means the parent is
  // gone, and NULL child columns mean |index| is past the end.
  for (int attempt = seek ? 0 : 1; attempt < 2; ++attempt) {
    Statement s(this,
                attempt == 1 ? "SELECT p.last_write, c.id, c.parent, c.name, "
                               "c.flags, c.mount, c.last_write, c.class, "
                               "c.folded FROM keys p LEFT JOIN keys c ON "
                               "c.id=(SELECT id FROM keys WHERE parent=?1 "
                               "ORDER BY folded LIMIT 1 OFFSET ?2) "
                               "WHERE p.id=?1"
                : index == cursor->index
                    ? "SELECT p.last_write, c.id, c.parent, c.name, c.flags, "
                      "c.mount, c.last_write, c.class, c.folded FROM keys p "
                      "LEFT JOIN keys c ON c.id=(SELECT id FROM keys WHERE "
                      "parent=?1 AND folded>=?2 ORDER BY folded LIMIT 1) "
                      "WHERE p.id=?1"
                    : "SELECT p.last_write, c.id, c.parent, c.name, c.flags, "
                      "c.mount, c.last_write, c.class, c.folded FROM keys p "
                      "LEFT JOIN keys c ON c.id=(SELECT id FROM keys WHERE "
                      "parent=?1 AND folded>?2 ORDER BY folded LIMIT 1) "
                      "WHERE p.id=?1");
    s.Int(1, parent);
    if (attempt == 0) {
      // A repeated index takes the first child whose folded name is >= the saved one, which is the
      // same child if it is still there. The next index takes the first child strictly greater.
      // The saved name is bound without copying and is replaced only after the row has been read.
      s.StaticBlob(2, cursor->folded.data(), cursor->folded.size());
    } else {
      s.Int(2, index);
    }
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    const int64_t last_write = s.ColumnInt(0);
    // The parent's last_write differs from the one saved in the cursor, so its children may have
    // changed. The seek's answer is dropped, and the OFFSET query runs instead.
    if (attempt == 0 && last_write != cursor->last_write) continue;
    if (s.ColumnIsNull(1)) return ERROR_FILE_NOT_FOUND;
    row->id = s.ColumnInt(1);
    row->parent = s.ColumnInt(2);
    row->name = s.ColumnName(3);
    const int64_t flags = s.ColumnInt(4);
    row->is_volatile = flags & kFlagVolatile;
    row->is_link = flags & kFlagLink;
    row->mount = s.ColumnIsNull(5) ? std::u16string() : s.ColumnUtf8Text(5);
    row->last_write = s.ColumnInt(6);
    row->class_name = s.ColumnName(7);
    std::string folded = s.ColumnBytes(8);
    cursor->folded = std::move(folded);
    cursor->index = index;
    // The cursor now holds this child's folded name and index, and the parent's last_write that
    // the answer was based on.
    cursor->last_write = last_write;
    cursor->valid = true;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD Hive::HasChildren(int64_t id, bool* has) {
  Statement s(this, "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1");
  s.Int(1, id);
  const int rc = s.Step();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  *has = rc == SQLITE_ROW;
  return ERROR_SUCCESS;
}

// Values go before the key row. Children of |id| are left as they are, and the parent's last_write
// is not updated.
DWORD Hive::DeleteKey(int64_t id) {
  DWORD error = DeleteAllValues(id);
  if (error != ERROR_SUCCESS) return error;
  Statement s(this, "DELETE FROM keys WHERE id=?1");
  s.Int(1, id);
  return s.Run();
}

// The recursive query lists every descendant of |id|. If any of them carries a mount, nothing is
// deleted and ERROR_ACCESS_DENIED is returned. Otherwise descendants are deleted in the order
// listed, and |id| itself goes last when |include_self|. When |id| stays, its last_write is
// updated instead.
DWORD Hive::DeleteSubtree(int64_t id, bool include_self) {
  std::vector<int64_t> ids;
  {
    Statement s(this,
                "WITH RECURSIVE below(id) AS ("
                "  SELECT id FROM keys WHERE parent=?1"
                "  UNION ALL SELECT k.id FROM keys k JOIN below b"
                "  ON k.parent=b.id) "
                "SELECT keys.id, keys.mount IS NOT NULL FROM keys JOIN below "
                "ON keys.id=below.id");
    s.Int(1, id);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      // A loaded hive must be unloaded, not deleted.
      if (s.ColumnInt(1)) return ERROR_ACCESS_DENIED;
      ids.push_back(s.ColumnInt(0));
    }
    if (rc != SQLITE_DONE) return ErrorFromSqlite(rc);
  }
  if (include_self) ids.push_back(id);
  for (int64_t key : ids) {
    const DWORD error = DeleteKey(key);
    if (error != ERROR_SUCCESS) return error;
  }
  return include_self ? ERROR_SUCCESS : Touch(id);
}

// An empty |file| is stored as empty text, not NULL.
DWORD Hive::SetMount(int64_t id, std::u16string_view file) {
  Statement s(this, "UPDATE keys SET mount=?2 WHERE id=?1");
  s.Int(1, id);
  // Stored as text so that the database stays readable by hand.
  const std::string utf8 = Utf16ToUtf8(file);
  s.Text(2, utf8);
  return s.Run();
}

// Stored as the raw UTF-16 bytes. An empty name becomes an empty blob, which reads back as an
// empty class, the same as NULL.
DWORD Hive::SetClass(int64_t id, std::u16string_view class_name) {
  Statement s(this, "UPDATE keys SET class=?2 WHERE id=?1");
  s.Int(1, id);
  s.Blob(2, NameBytes(class_name));
  return s.Run();
}

DWORD Hive::Touch(int64_t id) {
  Statement s(this, "UPDATE keys SET last_write=?2 WHERE id=?1");
  s.Int(1, id);
  s.Int(2, FileTimeNow());
  return s.Run();
}

// length() of a blob counts bytes, so name and class lengths are halved into UTF-16 units while
// value data stays in bytes. For example, a longest sub-key name of "Run" (6 bytes) reports 3.
// coalesce turns the NULL max of an empty set into 0.
DWORD Hive::Stats(int64_t id, KeyStats* stats) {
  {
    Statement s(this,
                "SELECT count(*), coalesce(max(length(name)), 0), "
                "coalesce(max(length(class)), 0) FROM keys WHERE parent=?1");
    s.Int(1, id);
    const int rc = s.Step();
    // An aggregate always yields one row, so anything other than SQLITE_ROW is an error.
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    stats->sub_keys = static_cast<DWORD>(s.ColumnInt(0));
    stats->max_sub_key_length = static_cast<DWORD>(s.ColumnInt(1) / 2);
    stats->max_class_length = static_cast<DWORD>(s.ColumnInt(2) / 2);
  }
  Statement s(this, "SELECT count(*), coalesce(max(length(name)), 0), "
                    "coalesce(max(length(data)), 0) FROM vals WHERE key=?1");
  s.Int(1, id);
  const int rc = s.Step();
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  stats->values = static_cast<DWORD>(s.ColumnInt(0));
  stats->max_value_name_length = static_cast<DWORD>(s.ColumnInt(1) / 2);
  stats->max_value_length = static_cast<DWORD>(s.ColumnInt(2));
  return ERROR_SUCCESS;
}

// The query is a LEFT JOIN from the key. No row means the key is gone (ERROR_KEY_DELETED). A row
// whose v.key is NULL means the key exists without that value (ERROR_FILE_NOT_FOUND).
DWORD Hive::GetValueOfLiveKey(int64_t key, std::u16string_view name,
                              ValueRow* row) {
  // One statement, so one snapshot, without a transaction of its own.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Statement s(this,
              "SELECT v.name, v.type, v.data, v.key FROM keys k "
              "LEFT JOIN vals v ON v.key=k.id AND v.folded=?2 WHERE k.id=?1");
  s.Int(1, key);
  s.Blob(2, FoldedBytes(name));
  const int rc = s.Step();
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
  if (s.ColumnIsNull(3)) return ERROR_FILE_NOT_FOUND;
  row->name = s.ColumnName(0);
  row->type = static_cast<DWORD>(s.ColumnInt(1));
  row->data = s.ColumnBytes(2);
  return ERROR_SUCCESS;
}

// Unlike GetValueOfLiveKey, this returns ERROR_FILE_NOT_FOUND both for a missing key and for a
// missing value.
DWORD Hive::GetValue(int64_t key, std::u16string_view name, ValueRow* row) {
  Statement s(this,
              "SELECT name, type, data FROM vals WHERE key=?1 AND folded=?2");
  s.Int(1, key);
  s.Blob(2, FoldedBytes(name));
  return StepValueRow(s, row);
}

DWORD Hive::SetValue(int64_t key, std::u16string_view name, DWORD type,
                     const BYTE* data, DWORD size) {
  // An existing value keeps its name's case and its place in the order.
  Statement s(this,
              "INSERT INTO vals(key, name, folded, type, data) "
              "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(key, folded) DO UPDATE "
              "SET type=excluded.type, data=excluded.data");
  s.Int(1, key);
  s.Blob(2, NameBytes(name));
  s.Blob(3, FoldedBytes(name));
  s.Int(4, type);
  // The caller has checked |size| against kMaxValueSize.
  s.StaticBlob(5, size ? data : nullptr, size);
  const DWORD error = s.Run();
  // After a successful write the key's last_write changes, which sends live enumeration cursors
  // back to counting.
  return error != ERROR_SUCCESS ? error : Touch(key);
}

DWORD Hive::DeleteValue(int64_t key, std::u16string_view name) {
  Statement s(this, "DELETE FROM vals WHERE key=?1 AND folded=?2");
  s.Int(1, key);
  s.Blob(2, FoldedBytes(name));
  const DWORD error = s.Run();
  if (error != ERROR_SUCCESS) return error;
  // sqlite3_changes counts the rows of the last statement, so 0 means there was no value of that
  // name. The key is touched only when a value was removed.
  if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  return Touch(key);
}

// Used by DeleteKey; last_write is left as it was.
DWORD Hive::DeleteAllValues(int64_t key) {
  Statement s(this, "DELETE FROM vals WHERE key=?1");
  s.Int(1, key);
  return s.Run();
}

DWORD Hive::ValueAtOfLiveKey(int64_t key, DWORD index, ValueRow* row,
                             EnumCursor* cursor) {
  // Each statement checks the key and reads its last-write time along with
  // the entry, so that it needs no transaction: the seek's answer counts
  // only when the key is as it was at the last call.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Values enumerate in rowid order. A repeated index seeks rowid >= the saved row, and the next
  // index seeks rowid >= saved row + 1. For example, after index 3 at rowid 17, a request for
  // index 4 returns the key's first value with rowid 18 or above.
  const bool seek =
      cursor->valid && (index == cursor->index || index == cursor->index + 1);
  for (int attempt = seek ? 0 : 1; attempt < 2; ++attempt) {
    Statement s(this,
                attempt == 0
                    ? "SELECT k.last_write, v.name, v.type, v.data, v.rowid "
                      "FROM keys k LEFT JOIN vals v ON v.rowid=(SELECT rowid "
                      "FROM vals WHERE key=?1 AND rowid>=?2 ORDER BY rowid "
                      "LIMIT 1) WHERE k.id=?1"
                    : "SELECT k.last_write, v.name, v.type, v.data, v.rowid "
                      "FROM keys k LEFT JOIN vals v ON v.rowid=(SELECT rowid "
                      "FROM vals WHERE key=?1 ORDER BY rowid LIMIT 1 OFFSET "
                      "?2) WHERE k.id=?1");
    s.Int(1, key);
    if (attempt == 0) {
      s.Int(2, index == cursor->index ? cursor->row : cursor->row + 1);
    } else {
      s.Int(2, index);
    }
    const int rc = s.Step();
    if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (rc != SQLITE_ROW) return ErrorFromSqlite(rc);
    const int64_t last_write = s.ColumnInt(0);
    // A different last_write means values may have been added or removed since the cursor was
    // saved, so the OFFSET query runs instead.
    if (attempt == 0 && last_write != cursor->last_write) continue;
    // A NULL rowid means the key exists but has no value at this position.
    if (s.ColumnIsNull(4)) return ERROR_FILE_NOT_FOUND;
    row->name = s.ColumnName(1);
    row->type = static_cast<DWORD>(s.ColumnInt(2));
    row->data = s.ColumnBytes(3);
    cursor->row = s.ColumnInt(4);
    cursor->index = index;
    cursor->last_write = last_write;
    cursor->valid = true;
    return ERROR_SUCCESS;
  }
  return ERROR_FILE_NOT_FOUND;
}

}  // namespace win32::registry_internal

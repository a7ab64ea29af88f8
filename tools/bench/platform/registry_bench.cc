// Measures the registry calls against the raw SQLite work they stand for, in
// the same run: each case alternates repetitions of the call and of its raw
// counterpart and prints the medians (nanoseconds per operation) and their
// ratio.
//
//   registry_bench [values] [sub_keys]
//
// runs in a machine root of its own under the temporary folder, which it
// removes at the end.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "tools/bench/bench_util.h"
#include "win32/advapi32/registry.h"
#include "win32/errors.h"

namespace {

using win32::BYTE;
using win32::DWORD;
using win32::HKEY;

// Odd, so the median in Compare is a single middle sample. The two value enumerations above 2000
// values use 3 repetitions instead.
constexpr int kRepetitions = 9;

// Steady-clock nanoseconds as a double. Only differences between two calls are used, so the epoch
// does not matter.
double NowNs() {
  return std::chrono::duration<double, std::nano>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using bench::Median;

// Exits with status 1 after naming the failed step. The raw lookups pass 0 as the code because
// they have no SQLite result to report.
void Die(const char* what, long code) {
  fprintf(stderr, "registry_bench: %s failed (%ld)\n", what, code);
  exit(1);
}

// Both registry results and SQLite results come through here. Success is 0 for both (ERROR_SUCCESS
// and SQLITE_OK), so any other value ends the run.
void Check(long result, const char* what) {
  if (result != 0) Die(what, result);
}

// Runs |ours| and |raw| alternately, |repetitions| times each (which one
// goes first alternates too), each repetition doing |count| operations; prints
// the medians per operation.
void Compare(const char* name, int count, int repetitions,
             const std::function<void(int repetition)>& ours,
             const std::function<void(int repetition)>& raw) {
  std::vector<double> ours_ns, raw_ns;
  for (int r = 0; r < repetitions; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      // Even repetitions run ours first and odd ones run raw first. For r=0, turn 0: true==true,
      // so ours. For r=1, turn 0: true==false, so raw.
      const bool ours_now = (turn == 0) == (r % 2 == 0);
      const double start = NowNs();
      (ours_now ? ours : raw)(r);
      // The whole repetition's time is divided by |count|. Every caller passes a count of at least
      // 1, which main's argument check guarantees.
      const double per_op = (NowNs() - start) / count;
      (ours_now ? ours_ns : raw_ns).push_back(per_op);
    }
  }
  const double a = Median(ours_ns), b = Median(raw_ns);
  // The ratio is registry over raw, so a value above 1 means the registry call is slower.
  printf("%-34s %12.0f %12.0f %8.2fx\n", name, a, b, a / b);
  // Flushed so each row appears as soon as its case finishes, even when output is piped.
  fflush(stdout);
}

// The raw counterpart: one SQLite database in WAL mode laid out like a hive.
class Raw {
 public:
  // Opens the database in WAL mode with NORMAL sync. The 30 s busy timeout makes a locked database
  // wait rather than fail at once. The CREATE statements have no IF NOT EXISTS, so the file must
  // be new. UNIQUE(parent, folded) makes key names unique per parent regardless of ASCII case, and
  // UNIQUE(key, folded) does the same for value names.
  explicit Raw(const std::string& path) {
    Check(sqlite3_open(path.c_str(), &db_), "sqlite3_open");
    sqlite3_busy_timeout(db_, 30000);
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
    Exec("CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
         " name BLOB NOT NULL, folded BLOB NOT NULL, UNIQUE(parent, folded));"
         "CREATE TABLE vals(key INTEGER NOT NULL, name BLOB NOT NULL,"
         " folded BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
         " UNIQUE(key, folded));"
         "CREATE INDEX vals_order ON vals(key);");
  }
  // Every statement made by Prepare is finalized before the connection is closed.
  ~Raw() {
    for (sqlite3_stmt* s : statements_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }

  // Can run several semicolon-separated statements in one call. Any error prints the SQL with
  // SQLite's message and exits.
  void Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      fprintf(stderr, "%s: %s\n", sql, message);
      exit(1);
    }
  }
  // SQLITE_PREPARE_PERSISTENT marks the statement for long reuse. Each call adds one entry to
  // statements_, including calls made inside the enumeration lambda, and all of them are freed by
  // the destructor.
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s,
                           nullptr) != SQLITE_OK) {
      fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db_));
      exit(1);
    }
    statements_.push_back(s);
    return s;
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> statements_;
};

// Upper-cases ASCII a–z only and writes each code unit as two big-endian bytes. u'a' (0x0061)
// becomes the bytes 00 41. Big-endian order makes blob comparison follow code-unit order, which
// ORDER BY folded relies on.
std::string Folded(const std::u16string& name) {
  std::string out;
  for (char16_t c : name) {
    const char16_t upper = c >= u'a' && c <= u'z' ? c - 32 : c;
    out.push_back(static_cast<char>(upper >> 8));
    out.push_back(static_cast<char>(upper & 0xFF));
  }
  return out;
}

// The in-memory UTF-16 bytes, two per code unit, in host byte order, with no terminator.
std::string Bytes(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()),
                     text.size() * 2);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so a temporary such as Bytes(name) may die before
// the step runs.
void BindBlob(sqlite3_stmt* s, int index, const std::string& bytes) {
  sqlite3_bind_blob(s, index, bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
}

// Accepts a returned row as well as completion, then resets the statement for reuse. Bindings
// survive the reset, so only the changed parameters are rebound.
void StepDone(sqlite3_stmt* s, const char* what) {
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) Die(what, rc);
  sqlite3_reset(s);
}

// Prefix plus decimal number, e.g. (u"Key", 1500) gives u"Key1500".
std::u16string Numbered(const char16_t* prefix, int i) {
  std::u16string name = prefix;
  for (char c : std::to_string(i)) name.push_back(static_cast<char16_t>(c));
  return name;
}

const std::u16string kData = u"C:\\Program Files\\Example\\app.exe";

// Opens or creates the key with full access. The caller owns the returned handle and must close
// it.
HKEY CreateKey(HKEY parent, const std::u16string& path) {
  HKEY key = nullptr;
  Check(win32::RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0,
                               win32::KEY_ALL_ACCESS, nullptr, &key, nullptr),
        "RegCreateKeyExW");
  return key;
}

// The byte size counts the terminating null. "data7" is 5 units, so (5+1)*2 = 12 bytes. The raw
// side matches this by appending u'\0' before Bytes.
void SetString(HKEY key, const std::u16string& name,
               const std::u16string& data) {
  Check(win32::RegSetValueExW(key, name.c_str(), 0, win32::REG_SZ,
                              reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * 2)),
        "RegSetValueExW");
}

// The per-process folder holds the raw database and becomes the machine root. The environment
// variable is set before any registry call, and remove_all at the end deletes the whole folder.
void Run(int value_count, int sub_key_count) {
  const std::string root = std::filesystem::temp_directory_path().string() +
                           "/registry_bench." + std::to_string(getpid());
  std::filesystem::create_directories(root);
  setenv("WIN32_MACHINE_ROOT", root.c_str(), 1);
  Raw raw(root + "/raw.db");

  printf("%-34s %12s %12s %9s\n", "case (ns per operation)", "registry",
         "raw sqlite", "ratio");

  // Reads: a value of a key three levels down.
  const std::u16string read_path = u"Software\\Bench\\Read";
  // Stays open for the value-read and write cases and is closed at the end of Run.
  HKEY read_key = CreateKey(win32::HKEY_CURRENT_USER, read_path);
  SetString(read_key, u"Path", kData);
  sqlite3_stmt* insert_numbered_key =
      raw.Prepare("INSERT INTO keys VALUES(?1, ?2, ?3, ?4)");
  // Ids are given explicitly so the raw tree mirrors the registry path. Id 1 is the root, with
  // parent 0 and an empty name, followed by Software=2, Bench=3, Read=4 and New=5. Later
  // statements hard-code 4 and 5.
  auto raw_key = [&](int64_t id, int64_t parent, const std::u16string& name) {
    sqlite3_bind_int64(insert_numbered_key, 1, id);
    sqlite3_bind_int64(insert_numbered_key, 2, parent);
    BindBlob(insert_numbered_key, 3, Bytes(name));
    BindBlob(insert_numbered_key, 4, Folded(name));
    StepDone(insert_numbered_key, "insert key");
  };
  raw_key(1, 0, u"");
  raw_key(2, 1, u"Software");
  raw_key(3, 2, u"Bench");
  raw_key(4, 3, u"Read");
  raw_key(5, 3, u"New");
  {
    sqlite3_stmt* insert =
        raw.Prepare("INSERT INTO vals VALUES(4, ?1, ?2, 1, ?3)");
    BindBlob(insert, 1, Bytes(u"Path"));
    BindBlob(insert, 2, Folded(u"Path"));
    BindBlob(insert, 3, Bytes(kData + u'\0'));
    StepDone(insert, "insert");
  }
  sqlite3_stmt* select_value = raw.Prepare(
      "SELECT name, type, data FROM vals WHERE key=?1 AND folded=?2");
  sqlite3_stmt* select_key =
      raw.Prepare("SELECT id, name FROM keys WHERE parent=?1 AND folded=?2");
  // Folded once here so the timed raw loop does not include folding.
  const std::string path_folded = Folded(u"Path");
  // Shared by both sides. kData with its terminator fits well within 512 bytes.
  BYTE buffer[512];
  auto raw_read = [&](int64_t key) {
    sqlite3_bind_int64(select_value, 1, key);
    BindBlob(select_value, 2, path_folded);
    if (sqlite3_step(select_value) != SQLITE_ROW) Die("raw read", 0);
    const int size = sqlite3_column_bytes(select_value, 2);
    memcpy(buffer, sqlite3_column_blob(select_value, 2), size);
    sqlite3_reset(select_value);
  };
  auto our_read = [&](HKEY key) {
    // Size is reset on each call because RegQueryValueExW writes the stored size back through it.
    DWORD type = 0, size = sizeof(buffer);
    Check(win32::RegQueryValueExW(key, u"Path", nullptr, &type, buffer, &size),
          "RegQueryValueExW");
  };
  constexpr int kReads = 5000;
  Compare(
      "value read, open key", kReads, kRepetitions,
      [&](int) {
        for (int i = 0; i < kReads; ++i) our_read(read_key);
      },
      [&](int) {
        for (int i = 0; i < kReads; ++i) raw_read(4);
      });

  // The raw open walks from the root id 1, one lookup per component: Software gives 2, Bench gives
  // 3, Read gives 4. It then reads "Path" from the last id found.
  const std::string folded_path[] = {Folded(u"Software"), Folded(u"Bench"),
                                     Folded(u"Read")};
  Compare(
      "open + read + close", kReads, kRepetitions,
      [&](int) {
        for (int i = 0; i < kReads; ++i) {
          HKEY key = nullptr;
          Check(win32::RegOpenKeyExW(win32::HKEY_CURRENT_USER,
                                     read_path.c_str(), 0, win32::KEY_READ,
                                     &key),
                "RegOpenKeyExW");
          our_read(key);
          win32::RegCloseKey(key);
        }
      },
      [&](int) {
        for (int i = 0; i < kReads; ++i) {
          int64_t id = 1;
          for (const std::string& name : folded_path) {
            sqlite3_bind_int64(select_key, 1, id);
            BindBlob(select_key, 2, name);
            if (sqlite3_step(select_key) != SQLITE_ROW) Die("raw open", 0);
            id = sqlite3_column_int64(select_key, 0);
            sqlite3_reset(select_key);
          }
          raw_read(id);
        }
      });

  // Committed writes: one value rewritten, each write its own transaction.
  sqlite3_stmt* begin = raw.Prepare("BEGIN IMMEDIATE");
  // BEGIN IMMEDIATE takes the write lock at the start. Each raw write is begin, replace, commit,
  // one transaction per write, matching one committed registry write.
  sqlite3_stmt* commit = raw.Prepare("COMMIT");
  // Because of UNIQUE(key, folded), each write replaces the single "Written" row under key 4
  // instead of adding a new one.
  sqlite3_stmt* replace =
      raw.Prepare("INSERT OR REPLACE INTO vals(key, name, folded, type, data) "
                  "VALUES(4, ?1, ?2, 1, ?3)");
  constexpr int kWrites = 1000;
  Compare(
      "committed write", kWrites, kRepetitions,
      [&](int) {
        for (int i = 0; i < kWrites; ++i) {
          // The data changes with |i|, so each write stores a different value.
          SetString(read_key, u"Written", Numbered(u"data", i));
        }
      },
      [&](int) {
        for (int i = 0; i < kWrites; ++i) {
          StepDone(begin, "BEGIN");
          BindBlob(replace, 1, Bytes(u"Written"));
          BindBlob(replace, 2, Folded(u"Written"));
          BindBlob(replace, 3, Bytes(Numbered(u"data", i) + u'\0'));
          StepDone(replace, "INSERT OR REPLACE");
          StepDone(commit, "COMMIT");
        }
      });

  // Key creation: a new key below an open one, each its own transaction.
  HKEY created_parent =
      CreateKey(win32::HKEY_CURRENT_USER, u"Software\\Bench\\New");
  // Parent 5 is the raw "New" key. OR IGNORE turns a repeated (parent, folded) into a no-op
  // instead of an error.
  sqlite3_stmt* insert_key = raw.Prepare(
      "INSERT OR IGNORE INTO keys(parent, name, folded) VALUES(5, ?1, ?2)");
  constexpr int kCreates = 500;
  Compare(
      "key creation", kCreates, kRepetitions,
      [&](int r) {
        for (int i = 0; i < kCreates; ++i) {
          // r*kCreates+i keeps names distinct across repetitions, so every call creates a new key.
          // For r=2, i=3 the name is "Key1003".
          const std::u16string name = Numbered(u"Key", r * kCreates + i);
          // The handle is closed at once, so only creation is timed.
          win32::RegCloseKey(CreateKey(created_parent, name));
        }
      },
      [&](int r) {
        for (int i = 0; i < kCreates; ++i) {
          const std::u16string name = Numbered(u"Key", r * kCreates + i);
          StepDone(begin, "BEGIN");
          BindBlob(insert_key, 1, Bytes(name));
          BindBlob(insert_key, 2, Folded(name));
          StepDone(insert_key, "INSERT key");
          StepDone(commit, "COMMIT");
        }
      });

  // Enumeration: every value of a key, every sub-key of a key.
  sqlite3_stmt* scan_values = raw.Prepare(
      "SELECT name, type, data FROM vals WHERE key=?1 ORDER BY rowid");
  // Fills a registry key and raw key id |raw_id| with |count| equal values, then compares
  // enumerating them. The raw inserts share one transaction and are not timed. The vals table
  // declares no link to keys, so the raw ids need no key row.
  auto enumerate_values = [&](int count, int64_t raw_id) {
    const std::u16string name = Numbered(u"Software\\Bench\\Values", count);
    HKEY key = CreateKey(win32::HKEY_CURRENT_USER, name);
    raw.Exec("BEGIN");
    // Prepared on every call to this lambda, and freed only when Raw is destroyed.
    sqlite3_stmt* insert =
        raw.Prepare("INSERT INTO vals VALUES(?1, ?2, ?3, 1, ?4)");
    for (int i = 0; i < count; ++i) {
      const std::u16string value = Numbered(u"Value", i);
      SetString(key, value, kData);
      sqlite3_bind_int64(insert, 1, raw_id);
      BindBlob(insert, 2, Bytes(value));
      BindBlob(insert, 3, Folded(value));
      BindBlob(insert, 4, Bytes(kData + u'\0'));
      StepDone(insert, "insert value");
    }
    raw.Exec("COMMIT");
    const std::string label = "enumerate " + std::to_string(count) + " values";
    Compare(
        label.c_str(), count, count > 2000 ? 3 : kRepetitions,
        [&](int) {
          char16_t name_buffer[64];
          // Walks indexes from 0 until ERROR_NO_MORE_ITEMS. Both size fields are reset on each
          // call because the call rewrites them. "Value9999" fits in 64 units.
          for (DWORD i = 0;; ++i) {
            DWORD name_size = 64, size = sizeof(buffer), type = 0;
            const long rc = win32::RegEnumValueW(
                key, i, name_buffer, &name_size, nullptr, &type, buffer, &size);
            if (rc == win32::ERROR_NO_MORE_ITEMS) break;
            Check(rc, "RegEnumValueW");
          }
        },
        [&](int) {
          // Rowid order is insertion order, matching the order the values were written.
          sqlite3_bind_int64(scan_values, 1, raw_id);
          char16_t name_buffer[64];
          while (sqlite3_step(scan_values) == SQLITE_ROW) {
            const int name_size = sqlite3_column_bytes(scan_values, 0);
            memcpy(name_buffer, sqlite3_column_blob(scan_values, 0), name_size);
            const int size = sqlite3_column_bytes(scan_values, 2);
            memcpy(buffer, sqlite3_column_blob(scan_values, 2), size);
          }
          sqlite3_reset(scan_values);
        });
    win32::RegCloseKey(key);
  };
  // Runs only when the tenth is at least 1. The defaults give 1000 values and then 10000 values.
  if (value_count >= 10) enumerate_values(value_count / 10, 100);
  enumerate_values(value_count, 101);

  {
    HKEY key = CreateKey(win32::HKEY_CURRENT_USER, u"Software\\Bench\\Keys");
    // The added columns let the raw scan select a write time and a class with each name. Row
    // 1000000 under Bench (id 3) stands for the Keys parent. The trailing BEGIN opens the
    // transaction used by the inserts below.
    raw.Exec(
        "ALTER TABLE keys ADD COLUMN last_write INTEGER NOT NULL DEFAULT 0;"
        "ALTER TABLE keys ADD COLUMN class BLOB;"
        "INSERT INTO keys(id, parent, name, folded) VALUES"
        " (1000000, 3, x'', x'');"
        "BEGIN");
    // Id is omitted, so SQLite assigns each row its own integer key.
    sqlite3_stmt* insert_sub_key = raw.Prepare(
        "INSERT INTO keys(parent, name, folded) VALUES(1000000, ?1, ?2)");
    for (int i = 0; i < sub_key_count; ++i) {
      const std::u16string name = Numbered(u"SubKey", i);
      win32::RegCloseKey(CreateKey(key, name));
      BindBlob(insert_sub_key, 1, Bytes(name));
      BindBlob(insert_sub_key, 2, Folded(name));
      StepDone(insert_sub_key, "insert key");
    }
    raw.Exec("COMMIT");
    // Ordered by the big-endian folded name, so the scan sorts in case-insensitive code-unit
    // order.
    sqlite3_stmt* scan = raw.Prepare(
        "SELECT id, name, last_write, class FROM keys WHERE parent=?1 "
        "ORDER BY folded");
    const std::string label =
        "enumerate " + std::to_string(sub_key_count) + " sub-keys";
    Compare(
        label.c_str(), sub_key_count, kRepetitions,
        [&](int) {
          char16_t name_buffer[256];
          for (DWORD i = 0;; ++i) {
            // Reset on each call because RegEnumKeyExW overwrites it with the returned name
            // length.
            DWORD name_size = 256;
            win32::FILETIME time;
            const long rc =
                win32::RegEnumKeyExW(key, i, name_buffer, &name_size, nullptr,
                                     nullptr, nullptr, &time);
            if (rc == win32::ERROR_NO_MORE_ITEMS) break;
            Check(rc, "RegEnumKeyExW");
          }
        },
        [&](int) {
          sqlite3_bind_int64(scan, 1, 1000000);
          char16_t name_buffer[256];
          while (sqlite3_step(scan) == SQLITE_ROW) {
            const int size = sqlite3_column_bytes(scan, 1);
            memcpy(name_buffer, sqlite3_column_blob(scan, 1), size);
          }
          sqlite3_reset(scan);
        });
    win32::RegCloseKey(key);
  }
  // All three handles are closed before the folder is removed.
  win32::RegCloseKey(created_parent);
  win32::RegCloseKey(read_key);
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  // A missing argument takes the default. A non-numeric one gives 0 from atoi, which the check
  // below rejects.
  const int values = argc > 1 ? atoi(argv[1]) : 10000;
  const int sub_keys = argc > 2 ? atoi(argv[2]) : 1000;
  // Rejecting counts of zero or less also keeps Compare's per-operation division away from zero.
  if (values <= 0 || sub_keys <= 0) {
    fprintf(stderr, "usage: registry_bench [values] [sub_keys]\n");
    return 2;
  }
  Run(values, sub_keys);
  return 0;
}

#include "win32/machine/fault_injection.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "win32/machine/memory_faults.h"
#include "win32/machine/text.h"
#include "win32/user32/char_case.h"

namespace win32::fault {

namespace {

struct Fault {
  std::string call;
  DWORD error = 0;
  std::u16string match;  // Upper-cased.
  int occurrence = 0;
  // The number of matching calls this fault has seen: with |occurrence| n the n-th such call
  // fails, and with 0 every one does.
  int seen = 0;
};

struct Table {
  std::mutex lock;
  // Stays false until the first load, so the environment is read lazily and only once. ClearAll
  // sets it so the setting is not read again.
  std::atomic<bool> loaded{false};
  std::vector<Fault> faults;
  // Lets the common case, no faults at all, skip the lock.
  std::atomic<bool> empty{true};
  // Like |loaded| and |empty|, this is read without the lock on Check's fast path.
  std::atomic<bool> recording{false};
  std::vector<CheckedCall> recorded;
};

Table& GetTable() {
  static Table* table = new Table;
  return *table;
}

bool ParseNumber(std::string_view text, long long* out) {
  // Ten digits at most keep the value below 10^10, inside long long. No sign is accepted.
  if (text.empty() || text.size() > 10) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

// Where the call's name ends: at the first ':' that is not one of a "::"
// joining two parts of the name ("INetFwRules::Add"), that is a "::" with
// text before it and a character other than ':' after it.
size_t CallNameEnd(std::string_view entry) {
  // For "INetFwRules::Add:5" the ':' after "INetFwRules" is followed by ':' and then 'A', so the
  // search goes on and stops at the ':' before "5". A leading ':' or a ":::" stops the search at
  // once.
  size_t colon = entry.find(':');
  while (colon != std::string_view::npos && colon != 0 &&
         colon + 2 < entry.size() && entry[colon + 1] == ':' &&
         entry[colon + 2] != ':') {
    colon = entry.find(':', colon + 2);
  }
  return colon;
}

bool ParseEntry(std::string_view entry, Fault* fault) {
  std::string_view fields[3];
  size_t count = 0;
  // At most three fields are split off, and whatever follows the third ':' stays in |entry| as the
  // match, colons and all. For example "MoveFileExW:32:2:C:\a" gives the call, "32", "2" and the
  // match "C:\a". With fewer fields |entry| is emptied, so the match is empty and matches any
  // argument.
  while (count < 3) {
    size_t colon = count == 0 ? CallNameEnd(entry) : entry.find(':');
    fields[count++] = entry.substr(0, colon);
    if (colon == std::string_view::npos) {
      entry = std::string_view();
      break;
    }
    entry.remove_prefix(colon + 1);
    if (count == 3) break;
  }
  if (count < 2 || fields[0].empty()) return false;
  long long error = 0;
  // An occurrence field that is missing or empty leaves 0, which means every matching call.
  long long occurrence = 0;
  if (!ParseNumber(fields[1], &error) || error > 0xFFFFFFFFll) return false;
  if (count == 3 && !fields[2].empty() &&
      !ParseNumber(fields[2], &occurrence)) {
    return false;
  }
  fault->call = std::string(fields[0]);
  fault->error = static_cast<DWORD>(error);
  fault->occurrence = static_cast<int>(occurrence);
  fault->match = ToUpperCase(Utf8ToUtf16(entry));
  return true;
}

// Requires the table's lock.
void LoadLocked(Table& table) {
  table.faults.clear();
  // This is set before parsing, so later EnsureLoadedLocked calls keep this result, even when it
  // is empty.
  table.loaded = true;
  if (const char* text = getenv(kFaultsVariable)) {
    std::string_view rest(text);
    while (!rest.empty()) {
      size_t end = rest.find(';');
      Fault fault;
      if (ParseEntry(rest.substr(0, end), &fault)) {
        table.faults.push_back(std::move(fault));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  table.empty = table.faults.empty();
}

void EnsureLoadedLocked(Table& table) {
  if (!table.loaded) LoadLocked(table);
}

}  // namespace

void Inject(std::string_view call, DWORD error, std::u16string_view match,
            int occurrence) {
  if (call == "VirtualAlloc") {
    // Kept in the heap-free table that the virtual-memory calls read.
    const std::u16string upper = ToUpperCase(match);
    // The match picks a kind by being part of its flag name. "commit" upper-cases to "COMMIT",
    // which is found only in "MEM_COMMIT". An empty match is part of both names, so it arms
    // reserve and commit.
    const bool reserve = std::u16string_view(u"MEM_RESERVE").find(upper) !=
                         std::u16string_view::npos;
    const bool commit = std::u16string_view(u"MEM_COMMIT").find(upper) !=
                        std::u16string_view::npos;
    InjectMemory((reserve ? kReserve : 0u) | (commit ? kCommit : 0u), error,
                 occurrence);
    return;
  }
  if (call == "DiscardVirtualMemory") {
    InjectMemory(kDiscard, error, occurrence);
    return;
  }
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  // The table must be loaded first, or a later lazy load would clear it and drop this fault.
  EnsureLoadedLocked(table);
  Fault fault;
  fault.call = std::string(call);
  fault.error = error;
  fault.match = ToUpperCase(match);
  // A negative occurrence becomes 0, which fails every matching call.
  fault.occurrence = occurrence < 0 ? 0 : occurrence;
  table.faults.push_back(std::move(fault));
  table.empty = false;
}

void ClearAll() {
  ClearMemory();
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  table.faults.clear();
  // Marking the table loaded keeps the next Check from reading WIN32_FAULTS again.
  table.loaded = true;
  table.empty = true;
}

void LoadFromEnvironment() {
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  LoadLocked(table);
}

namespace {
thread_local int g_suppressed = 0;
}  // namespace

ScopedSuppress::ScopedSuppress() { ++g_suppressed; }
ScopedSuppress::~ScopedSuppress() { --g_suppressed; }

DWORD Check(std::string_view call, std::u16string_view argument) {
  if (g_suppressed > 0) return 0;
  Table& table = GetTable();
  // With nothing armed and nothing being recorded, the call returns without taking the lock.
  if (table.loaded && table.empty && !table.recording) return 0;
  std::lock_guard<std::mutex> guard(table.lock);
  EnsureLoadedLocked(table);
  if (table.recording) {
    table.recorded.push_back({std::string(call), std::u16string(argument)});
  }
  if (table.faults.empty()) return 0;
  const std::u16string upper = ToUpperCase(argument);
  DWORD result = 0;
  // Every matching fault counts the call, even after an earlier fault has chosen the error, so
  // each count stays true. The first fault in table order whose turn has come decides the error.
  // With occurrence 3, the first two matching calls pass, the third fails and later ones pass.
  for (Fault& fault : table.faults) {
    if (fault.call != call) continue;
    if (upper.find(fault.match) == std::u16string::npos) continue;
    ++fault.seen;
    if (result == 0 &&
        (fault.occurrence == 0 || fault.seen == fault.occurrence)) {
      result = fault.error;
    }
  }
  return result;
}

void StartRecording() {
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  table.recorded.clear();
  table.recording = true;
}

std::vector<CheckedCall> StopRecording() {
  Table& table = GetTable();
  std::lock_guard<std::mutex> guard(table.lock);
  table.recording = false;
  return std::move(table.recorded);
}

}  // namespace win32::fault

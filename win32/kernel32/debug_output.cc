/*
 * Keeps the strings passed to OutputDebugStringA in a locked in-memory journal, dropping the
 * oldest once more than kDebugOutputJournalLimit are held; tests read a copy of it or clear it.
 */
#include "win32/kernel32/debug_output.h"

#include <deque>
#include <mutex>

namespace win32 {

namespace {

struct Journal {
  std::mutex lock;
  std::deque<std::string> texts;  // guarded by lock
};

Journal& GetJournal() {
  static Journal* journal = new Journal;
  return *journal;
}

}  // namespace

void OutputDebugStringA(const char* text) {
  if (text == nullptr) return;
  Journal& journal = GetJournal();
  std::lock_guard<std::mutex> hold(journal.lock);
  journal.texts.emplace_back(text);
  // At most one entry is removed per append, so the journal never exceeds the limit.
  if (journal.texts.size() > kDebugOutputJournalLimit)
    journal.texts.pop_front();
}

std::vector<std::string> DebugOutputForTesting() {
  Journal& journal = GetJournal();
  std::lock_guard<std::mutex> hold(journal.lock);
  return std::vector<std::string>(journal.texts.begin(), journal.texts.end());
}

void ClearDebugOutputForTesting() {
  Journal& journal = GetJournal();
  std::lock_guard<std::mutex> hold(journal.lock);
  journal.texts.clear();
}

}  // namespace win32

/*
 * Finds registry changes by polling. Each watch keeps a text snapshot of its key: value names,
 * types and bytes, sub-key names and, if asked, the whole subtree. Every 20 ms a fresh snapshot is
 * compared with the stored one. A synchronous call polls on the caller's thread until the two
 * differ. An asynchronous call duplicates the caller's event, adds a Watch to one process-wide
 * list behind a mutex, and starts a single detached poll thread on first use. A watch ends when
 * the poll thread sees a difference or OnKeyClosed sees its key closed; either way it leaves the
 * list under the lock before Finish signals it.
 */
#include "win32/advapi32/registry_notify.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win32/advapi32/registry.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/fault_injection.h"

namespace win32 {

namespace {

// Changes are found by comparing snapshots of the watched tree: writes of
// other processes reach the hive files without any signal to this one.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Flattens the key into |out|, using control characters as markers: 0x2 before each value (its
// name, its type as one unit, then each data byte widened to a unit), 0x3 before each sub-key
// name, and 0x4/0x5 around a child's snapshot. Only the kinds chosen by |filter| are written, so a
// change of a kind nobody watches leaves the string equal. Recursion stops below depth 64.
void AppendSnapshot(HKEY key, bool subtree, DWORD filter, int depth,
                    std::u16string* out) {
  DWORD sub_keys = 0;
  DWORD values = 0;
  // A key that can no longer be queried, such as one deleted under the handle, writes a fixed
  // marker instead of its contents, so the next comparison sees a change.
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &sub_keys, nullptr,
                       nullptr, &values, nullptr, nullptr, nullptr,
                       nullptr) != ERROR_SUCCESS) {
    out->append(u"\x1gone");
    return;
  }
  if (filter & REG_NOTIFY_CHANGE_LAST_SET) {
    for (DWORD i = 0; i < values; ++i) {
      char16_t name[16384];
      DWORD name_size = 16384;
      DWORD type = 0;
      DWORD data_size = 0;
      // This first call passes null data, so it only learns the size of the value's data.
      if (RegEnumValueW(key, i, name, &name_size, nullptr, &type, nullptr,
                        &data_size) != ERROR_SUCCESS) {
        continue;
      }
      // Two spare bytes give some room. The second call's result is not checked, and |size| may
      // come back larger than the buffer if the value grew, so the copy loop stops at whichever
      // bound is smaller.
      std::vector<BYTE> data(data_size + 2);
      DWORD size = static_cast<DWORD>(data.size());
      name_size = 16384;
      RegEnumValueW(key, i, name, &name_size, nullptr, &type, data.data(),
                    &size);
      out->append(u"\x2");
      out->append(name, name_size);
      out->push_back(static_cast<char16_t>(type));
      for (DWORD b = 0; b < size && b < data.size(); ++b) {
        out->push_back(static_cast<char16_t>(data[b]));
      }
    }
  }
  for (DWORD i = 0; i < sub_keys; ++i) {
    char16_t name[256];
    DWORD name_size = 256;
    if (RegEnumKeyExW(key, i, name, &name_size, nullptr, nullptr, nullptr,
                      nullptr) != ERROR_SUCCESS) {
      continue;
    }
    if (filter & REG_NOTIFY_CHANGE_NAME) {
      out->append(u"\x3");
      out->append(name, name_size);
    }
    // Children are opened by name relative to this key and closed after their part is written;
    // depth counts from the watched key.
    if (subtree && depth < 64) {
      HKEY child = nullptr;
      const std::u16string child_name(name, name_size);
      if (RegOpenKeyExW(key, child_name.c_str(), 0, KEY_READ, &child) ==
          ERROR_SUCCESS) {
        out->append(u"\x4");
        AppendSnapshot(child, subtree, filter, depth + 1, out);
        out->append(u"\x5");
        RegCloseKey(child);
      }
    }
  }
}

// One registered notification. caller_key is only used by OnKeyClosed to match the caller's
// handle. The poll thread snapshots through |key|, which this module opened itself.
struct Watch {
  HKEY caller_key;
  HKEY key;  // our own handle of the same key
  bool subtree;
  DWORD filter;
  HANDLE event;  // our own handle of the caller's event
  // Baseline taken when the watch is registered; only a later difference from it signals.
  std::u16string snapshot;
};

struct Watches {
  std::mutex lock;
  std::list<Watch> list;
  bool thread_started = false;
};

// Created on first use and never freed, so the detached poll thread can go on using it after
// static destructors run.
Watches& TheWatches() {
  static auto* watches = new Watches;
  return *watches;
}

// Signals the caller's event through the duplicate, then closes both duplicates. A Watch reaches
// this only after it was erased from the list under the lock, and only the code that erased it
// calls Finish, so no watch is finished twice.
void Finish(Watch& watch) {
  SetEvent(watch.event);
  CloseHandle(watch.event);
  RegCloseKey(watch.key);
}

// Each round copies the list under the lock and takes the snapshots without holding it, since they
// call into the registry. It then erases the changed watches under the lock again. A watch that
// OnKeyClosed erased in between is no longer found, so it is not finished a second time.
void PollThread() {
  Watches& watches = TheWatches();
  for (;;) {
    std::this_thread::sleep_for(kPollInterval);
    std::vector<Watch> pending;
    {
      std::lock_guard<std::mutex> lock(watches.lock);
      for (Watch& watch : watches.list) pending.push_back(watch);
    }
    std::vector<HKEY> changed;
    for (Watch& watch : pending) {
      std::u16string now;
      AppendSnapshot(watch.key, watch.subtree, watch.filter, 0, &now);
      // Changed watches are recorded by the module's own handle, which is what the second pass
      // matches against.
      if (now != watch.snapshot) changed.push_back(watch.key);
    }
    std::vector<Watch> finished;
    {
      std::lock_guard<std::mutex> lock(watches.lock);
      for (auto it = watches.list.begin(); it != watches.list.end();) {
        bool hit = false;
        for (HKEY key : changed) hit |= key == it->key;
        if (hit) {
          finished.push_back(*it);
          it = watches.list.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Outside the lock: closing our key reaches OnKeyClosed.
    for (Watch& watch : finished) Finish(watch);
  }
}

}  // namespace

// An injected fault is returned before anything else. The thread-agnostic bit is removed before
// checking, so a filter holding only that bit is ERROR_INVALID_PARAMETER. So is an asynchronous
// call without an event.
LONG RegNotifyChangeKeyValue(HKEY key, BOOL watch_subtree, DWORD filter,
                             HANDLE event, BOOL asynchronous) {
  if (DWORD error = fault::Check("RegNotifyChangeKeyValue", u"")) {
    return static_cast<LONG>(error);
  }
  filter &= ~REG_NOTIFY_THREAD_AGNOSTIC;
  if (filter == 0 || (asynchronous && event == nullptr)) {
    return static_cast<LONG>(ERROR_INVALID_PARAMETER);
  }
  HKEY own = nullptr;
  // Opening an empty sub-path gives this module its own KEY_READ handle of the caller's key, and
  // passes back the open's error, for example on a bad handle.
  LONG result = RegOpenKeyExW(key, u"", 0, KEY_READ, &own);
  if (result != ERROR_SUCCESS) return result;
  Watch watch{key, own, watch_subtree != FALSE, filter, nullptr, {}};
  // The baseline is taken before returning, so only changes made after the call count.
  AppendSnapshot(own, watch.subtree, filter, 0, &watch.snapshot);
  // Synchronous mode blocks the caller until the snapshot differs. No event is used and the watch
  // is never put on the list, so OnKeyClosed cannot end it.
  if (!asynchronous) {
    for (;;) {
      std::this_thread::sleep_for(kPollInterval);
      std::u16string now;
      AppendSnapshot(own, watch.subtree, filter, 0, &now);
      if (now != watch.snapshot) break;
    }
    RegCloseKey(own);
    return ERROR_SUCCESS;
  }
  // The event is duplicated, so the watch still holds a valid handle after the caller closes its
  // own.
  if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(),
                       &watch.event, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    RegCloseKey(own);
    return static_cast<LONG>(ERROR_INVALID_HANDLE);
  }
  Watches& watches = TheWatches();
  // The lock is held while the thread is started, so two first callers cannot both start one.
  std::lock_guard<std::mutex> lock(watches.lock);
  watches.list.push_back(std::move(watch));
  if (!watches.thread_started) {
    watches.thread_started = true;
    std::thread(&PollThread).detach();
  }
  return ERROR_SUCCESS;
}

namespace registry_notify {

// Erases every watch whose caller handle is |key| under the lock, then finishes them after
// releasing it. Finish's RegCloseKey comes back here with the module's own handle, which matches
// no caller_key, and by then the mutex is free.
void OnKeyClosed(HKEY key) {
  Watches& watches = TheWatches();
  std::vector<Watch> closed;
  {
    std::lock_guard<std::mutex> lock(watches.lock);
    for (auto it = watches.list.begin(); it != watches.list.end();) {
      if (it->caller_key == key) {
        closed.push_back(*it);
        it = watches.list.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Watch& watch : closed) Finish(watch);
}

}  // namespace registry_notify

}  // namespace win32

// Change notification of a registry key. The registry is shared by every
// process of the machine (SQLite hives), so a change made by any process
// under the watched key signals the event. Each notification is one-shot:
// the event is signalled once, at the first change after the call, or when
// the key handle is closed.
#ifndef WIN32_ADVAPI32_REGISTRY_NOTIFY_H_
#define WIN32_ADVAPI32_REGISTRY_NOTIFY_H_

#include "win32/types.h"

namespace win32 {

inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;
inline constexpr DWORD REG_NOTIFY_THREAD_AGNOSTIC = 0x10000000;

// |filter|: the kinds of change that count (names of sub-keys, values).
// Asynchronous with an event: returns at once and signals |event| later.
// Synchronous (no event): returns when the change happens.
LONG RegNotifyChangeKeyValue(HKEY key, BOOL watch_subtree, DWORD filter,
                             HANDLE event, BOOL asynchronous);

namespace registry_notify {
// Called by RegCloseKey: ends the key's notifications, signalling them.
void OnKeyClosed(HKEY key);
}  // namespace registry_notify

}  // namespace win32

#endif  // WIN32_ADVAPI32_REGISTRY_NOTIFY_H_

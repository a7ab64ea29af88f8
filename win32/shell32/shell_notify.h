// The shell's change notifications. Nothing here watches them, so each
// call is kept in a per-process journal that tests read.
#ifndef WIN32_SHELL32_SHELL_NOTIFY_H_
#define WIN32_SHELL32_SHELL_NOTIFY_H_

#include <string>
#include <vector>

#include "win32/types.h"

namespace win32 {

inline constexpr LONG SHCNE_CREATE = 0x00000002;
inline constexpr LONG SHCNE_UPDATEITEM = 0x00002000;
inline constexpr LONG SHCNE_ASSOCCHANGED = 0x08000000;

inline constexpr UINT SHCNF_IDLIST = 0x0000;
inline constexpr UINT SHCNF_PATHW = 0x0005;
inline constexpr UINT SHCNF_FLUSH = 0x1000;

// Records the event; |item1| is read as a path when the flags say
// SHCNF_PATHW.
void SHChangeNotify(LONG event_id, UINT flags, LPCVOID item1, LPCVOID item2);

struct ShellChangeRecord {
  LONG event_id;
  UINT flags;
  std::u16string path;  // Empty unless the item was a path.
};

// The calls made so far by this process, oldest first.
std::vector<ShellChangeRecord> ShellChangeJournal();
void ClearShellChangeJournal();

}  // namespace win32

#endif  // WIN32_SHELL32_SHELL_NOTIFY_H_

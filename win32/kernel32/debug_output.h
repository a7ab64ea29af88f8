// The debugger output channel (OutputDebugStringA). No debugger is attached
// here, so the texts go to a journal that tests read.
#ifndef WIN32_KERNEL32_DEBUG_OUTPUT_H_
#define WIN32_KERNEL32_DEBUG_OUTPUT_H_

#include <string>
#include <vector>

namespace win32 {

void OutputDebugStringA(const char* text);

// ---- For tests

// The texts sent since the process started or the journal was cleared,
// oldest first. Only the newest kDebugOutputJournalLimit are kept.
inline constexpr size_t kDebugOutputJournalLimit = 4096;
std::vector<std::string> DebugOutputForTesting();
void ClearDebugOutputForTesting();

}  // namespace win32

#endif  // WIN32_KERNEL32_DEBUG_OUTPUT_H_

// Records the process command line in static crash keys.
#ifndef BASE_DEBUG_CRASH_LOGGING_SWITCHES_H_
#define BASE_DEBUG_CRASH_LOGGING_SWITCHES_H_

namespace base {
class CommandLine;
}

namespace base::debug {

// "num-switches" (4 bytes) gets the number of entries after the program
// path, and "switch-1", "switch-2", ... (64 bytes each) one entry each as
// UTF-8. Switch keys are made on first need and kept; those past the last
// entry of this call are cleared, so nothing stale outlives a shorter
// command line.
void RecordSwitchesAsCrashKeys(const CommandLine& command_line);

}  // namespace base::debug

#endif  // BASE_DEBUG_CRASH_LOGGING_SWITCHES_H_

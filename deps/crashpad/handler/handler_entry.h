// The crash handler's entry, as the embedding program calls it with its
// rebuilt argument list and its user-stream sources.
//
// This stand-in serves no clients: it records its arguments, takes the
// crashes it is given to report (see SetSimulatedCrashesForTesting, and the
// option --report-self for a report of its own process), asks every
// source once per report for its stream, and writes each report into the
// database as a file of report_file.h's layout. Options:
//   --database=<dir>  required; the arguments go to
//                     <dir>\handler-<pid>.args (one per line) and each
//                     report to <dir>\reports\<pid>-<n>.qcr
//   --report-self     also report the handler's own process
// Every other argument is accepted and ignored.
#ifndef DEPS_CRASHPAD_HANDLER_HANDLER_ENTRY_H_
#define DEPS_CRASHPAD_HANDLER_HANDLER_ENTRY_H_

#include <optional>
#include <string>
#include <vector>

#include "deps/crashpad/minidump/user_stream_data_source.h"

namespace crashpad {

class ProcessSnapshot;

// 0 when every report was written; 1 without a database or when a file
// could not be written.
int HandlerMain(int argc, char* argv[],
                const UserStreamDataSources* user_stream_sources);

// What the last HandlerMain call of this process received.
struct HandlerMainCall {
  std::vector<std::string> arguments;  // argv[0] to argv[argc - 1]
  bool null_terminated = false;        // argv[argc] was null
  size_t source_count = 0;
};
std::optional<HandlerMainCall> LastHandlerMainCall();

// Crashes that every later HandlerMain call reports, in this order; not
// owned. An empty list ends the simulation.
void SetSimulatedCrashesForTesting(std::vector<ProcessSnapshot*> crashes);

}  // namespace crashpad

#endif  // DEPS_CRASHPAD_HANDLER_HANDLER_ENTRY_H_

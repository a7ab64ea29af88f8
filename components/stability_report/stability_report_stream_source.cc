/*
 * Builds a stability report for a crashed process and hands it to the crash handler as one
 * buffered user stream of kStabilityReportStreamType. The report holds the machine's commit and
 * handle figures, the process id, and the failed allocation size when the exception is an
 * out-of-memory termination. It also holds the process's memory and handle counts when the process
 * can be opened. Each measurement is optional: a failed query skips only its own fields. A stream
 * is produced in every case, with empty data if serialization fails.
 */
#include "components/stability_report/stability_report_stream_source.h"

#include <limits>
#include <string>

#include "base/process/process.h"
#include "components/stability_report/stability_report.pb.h"
#include "deps/crashpad/snapshot/process_snapshot.h"
#include "win32/kernel32/process_memory.h"

namespace stability_report {

namespace {

// The foundation's out-of-memory termination; its first parameter is the
// size of the allocation that failed.
constexpr uint32_t kOutOfMemoryExceptionCode = 0xE0000008;
constexpr win32::DWORD kProcessAccess = 0x1010;  // query limited, read memory
// Shifting a byte count right by 12 divides it by 4096, giving 4096-byte pages. For example, 8 MiB
// of private usage becomes 2048 pages.
constexpr int kPageShift = 12;

void AddSystemMemoryState(StabilityReport* report) {
  win32::PERFORMANCE_INFORMATION information = {};
  information.cb = sizeof(information);
  // If the query fails, the report has no system memory state at all.
  if (!win32::K32GetPerformanceInfo(&information, sizeof(information))) return;
  SystemMemoryState::WindowsMemory* memory =
      report->mutable_system_memory_state()->mutable_windows_memory();
  // These commit figures are already in pages and are truncated to 32 bits. Remaining is their
  // difference: a limit of 4,000,000 and a total of 2,500,000 give 1,500,000.
  const auto limit = static_cast<uint32_t>(information.CommitLimit);
  const auto total = static_cast<uint32_t>(information.CommitTotal);
  memory->set_commit_limit_pages(limit);
  memory->set_commit_remaining_pages(limit - total);
  memory->set_system_handle_count(information.HandleCount);
}

void AddProcessFigures(const base::Process& process, ProcessState* state) {
  win32::PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof(counters);
  // The memory counters and the handle count are queried separately, so either can be missing
  // while the other is present.
  if (win32::K32GetProcessMemoryInfo(process.Handle(), &counters,
                                     sizeof(counters))) {
    ProcessState::MemoryState::WindowsMemory* memory =
        state->mutable_memory_state()->mutable_windows_memory();
    memory->set_private_usage_pages(
        static_cast<uint32_t>(counters.PrivateUsage >> kPageShift));
    memory->set_peak_working_set_pages(
        static_cast<uint32_t>(counters.PeakWorkingSetSize >> kPageShift));
    memory->set_peak_pagefile_usage_pages(
        static_cast<uint32_t>(counters.PeakPagefileUsage >> kPageShift));
  }
  win32::DWORD handle_count = 0;
  if (win32::GetProcessHandleCount(process.Handle(), &handle_count)) {
    state->mutable_file_system_state()
        ->mutable_windows_file_system_state()
        ->set_process_handle_count(handle_count);
  }
}

}  // namespace

StabilityReportStreamSource::StabilityReportStreamSource() = default;
StabilityReportStreamSource::~StabilityReportStreamSource() = default;

std::unique_ptr<crashpad::MinidumpUserExtensionStreamDataSource>
StabilityReportStreamSource::ProduceStreamData(
    crashpad::ProcessSnapshot* snapshot) {
  StabilityReport report;
  AddSystemMemoryState(&report);

  const uint32_t pid = snapshot->ProcessID();
  ProcessState* state = report.add_process_states();
  state->set_process_id(pid);
  // Taken up front, so the memory state submessage exists even when the exception is not
  // out-of-memory.
  ProcessState::MemoryState::WindowsMemory* memory =
      state->mutable_memory_state()->mutable_windows_memory();

  if (const crashpad::ExceptionSnapshot* exception = snapshot->Exception()) {
    // The parameter list is checked for emptiness before its first entry is read.
    if (exception->Exception() == kOutOfMemoryExceptionCode &&
        !exception->Codes().empty()) {
      const uint64_t size = exception->Codes()[0];
      // The size is clamped to 32 bits: a failed 5 GiB allocation is recorded as 4294967295.
      memory->set_oom_allocation_size(
          size > std::numeric_limits<uint32_t>::max()
              ? std::numeric_limits<uint32_t>::max()
              : static_cast<uint32_t>(size));
    }
  }

  // If the process has exited or refuses this access, the handle is invalid and no per-process
  // figures are added.
  base::Process process = base::Process::OpenWithAccess(
      static_cast<base::ProcessId>(pid), kProcessAccess);
  if (process.IsValid()) {
    AddProcessFigures(process, state);
    process.Close();
  }

  std::string data;
  // A failed serialization discards partial output, giving an empty stream rather than none.
  if (!report.SerializeToString(&data)) data.clear();
  return std::make_unique<crashpad::BufferedUserStream>(
      kStabilityReportStreamType, std::move(data));
}

}  // namespace stability_report

/*
 * Tests the stability report stream source by writing fake proc files into a per-test temporary
 * folder, pointing the win32 shim at that folder, and parsing the stream the source builds from a
 * fake process snapshot. The fixture writes meminfo, file-nr, and the process's status and fd
 * entries before each test. Produce runs the source, checks the stream type and size, and parses
 * the buffered bytes as a StabilityReport. Tests then overwrite files, give the snapshot an
 * exception, or inject call failures through win32::fault. The destructor clears those faults and
 * the proc root so that later tests start from the defaults.
 */
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "components/stability_report/stability_report.pb.h"
#include "components/stability_report/stability_report_stream_source.h"
#include "deps/crashpad/test/fake_process_snapshot.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/process_memory.h"
#include "win32/test/machine_access.h"

namespace stability_report {
namespace {

using crashpad::test::FakeExceptionSnapshot;
using crashpad::test::FakeProcessSnapshot;

// An id that names no process.
constexpr uint32_t kNoSuchProcess = 0x7FFFFFF0;

// Creates the parent folders first so that nested paths such as "<pid>/fd/0" can be written. The
// ofstream truncates any existing file, which is how a test replaces one of the fixture's files.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The proc files that the memory figures come from, laid out in a temporary
// folder for the test's process.
class StabilityReportTest : public testing::Test {
 protected:
  StabilityReportTest() {
    // Joining the pid and the test name gives each test process and each test its own folder, so
    // no two runs share figures.
    root_ = std::filesystem::path(testing::TempDir()) /
            ("proc-" + std::to_string(getpid()) + "-" +
             testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left from an earlier run before the fresh files are written.
    std::filesystem::remove_all(root_);
    // 40,000 kB of commit limit is 10,000 pages; 4,000 kB committed is
    // 1,000 pages.
    WriteFile(root_ / "meminfo",
              "MemTotal:  100000 kB\nCommitLimit:  40000 kB\n"
              "Committed_AS:  4000 kB\n");
    // The first field, 1234, is what the first test expects as system_handle_count.
    WriteFile(root_ / "sys/fs/file-nr", "1234\t0\t99999\n");
    const std::filesystem::path process = root_ / std::to_string(getpid());
    // With 4 kB pages, VmHWM of 8 kB gives the 2 peak working set pages the first test expects,
    // and VmData of 12 kB gives its 3 private usage and peak pagefile pages.
    WriteFile(process / "status",
              "Name:\tsetup\nVmHWM:\t    8 kB\nVmRSS:\t   4 kB\n"
              "VmData:\t   12 kB\n");
    // Three empty fd entries make the process_handle_count of 3 that the tests expect.
    for (const char* fd : {"0", "1", "2"}) WriteFile(process / "fd" / fd, "");
    // Must be set before Produce runs, because the source reads its figures only through this
    // root.
    win32::SetProcRootForTesting(root_.string());
    // The report's process entry carries this id, and the tests compare against it.
    snapshot_.process_id = win32::GetCurrentProcessId();
  }
  ~StabilityReportTest() override {
    // Resets the proc root and removes injected faults so they cannot leak into the next test.
    win32::SetProcRootForTesting("");
    win32::fault::ClearAll();
    std::filesystem::remove_all(root_);
  }

  // Optionally hands back the raw serialized bytes so that a test can check the wire order of
  // fields.
  StabilityReport Produce(std::string* bytes = nullptr) {
    StabilityReportStreamSource source;
    auto stream = source.ProduceStreamData(&snapshot_);
    EXPECT_EQ(stream->stream_type(), kStabilityReportStreamType);
    // The tests rely on the source building a BufferedUserStream, whose data() holds the
    // serialized report.
    auto* buffered = static_cast<crashpad::BufferedUserStream*>(stream.get());
    EXPECT_EQ(stream->StreamDataSize(), buffered->data().size());
    StabilityReport report;
    EXPECT_TRUE(report.ParseFromString(buffered->data()));
    if (bytes) *bytes = buffered->data();
    return report;
  }

  std::filesystem::path root_;
  FakeProcessSnapshot snapshot_;
};

TEST_F(StabilityReportTest, ReportHoldsSystemAndProcessFigures) {
  std::string bytes;
  const StabilityReport report = Produce(&bytes);

  ASSERT_TRUE(report.has_system_memory_state());
  const auto& system = report.system_memory_state().windows_memory();
  EXPECT_EQ(system.commit_limit_pages(), 10000u);
  // 10,000 limit pages minus 1,000 committed pages leaves 9,000.
  EXPECT_EQ(system.commit_remaining_pages(), 9000u);
  EXPECT_EQ(system.system_handle_count(), 1234u);

  ASSERT_EQ(report.process_states_size(), 1);
  const ProcessState& state = report.process_states(0);
  EXPECT_EQ(state.process_id(), snapshot_.process_id);
  const auto& memory = state.memory_state().windows_memory();
  EXPECT_EQ(memory.private_usage_pages(), 3u);
  EXPECT_EQ(memory.peak_working_set_pages(), 2u);
  EXPECT_EQ(memory.peak_pagefile_usage_pages(), 3u);
  EXPECT_FALSE(memory.has_oom_allocation_size());
  EXPECT_EQ(state.file_system_state()
                .windows_file_system_state()
                .process_handle_count(),
            3u);
  EXPECT_FALSE(state.file_system_state().has_posix_file_system_state());

  // Fields go out in number order: the process entry (2) before the system
  // figures (7), and inside it the id (3) first.
  ASSERT_GE(bytes.size(), 3u);
  // A protobuf tag byte is the field number shifted left by 3, ORed with the wire type. Here
  // (2<<3)|2 = 0x12 is field 2, length-delimited. bytes[1] is its length, so bytes[2] is the first
  // tag inside it, field 3 as a varint (0x18).
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), (2 << 3) | 2);
  EXPECT_EQ(static_cast<uint8_t>(bytes[2]), 3 << 3);
  // 0x3a is (7<<3)|2, the system figures' tag, so the first process tag must come before the last
  // system tag.
  EXPECT_LT(bytes.find('\x12'), bytes.rfind('\x3a'));
}

// The committed amount exceeds the limit: 1,000 limit pages minus 2,000 committed pages in uint32
// arithmetic is 4,294,966,296 rather than a negative number.
TEST_F(StabilityReportTest, CommitRemainingWrapsInThirtyTwoBits) {
  WriteFile(root_ / "meminfo",
            "CommitLimit:  4000 kB\nCommitted_AS:  8000 kB\n");
  const StabilityReport report = Produce();
  EXPECT_EQ(
      report.system_memory_state().windows_memory().commit_remaining_pages(),
      uint32_t{1000} - uint32_t{2000});
}

TEST_F(StabilityReportTest, OutOfMemorySizeIsClampedToThirtyTwoBits) {
  // Only the first parameter of the exception code 0xE0000008 gives a size. 5,000,000,000
  // saturates at 4,294,967,295, a trailing 7 is ignored, no parameters give no size, and another
  // exception code gives no size.
  struct Case {
    uint32_t code;
    std::vector<uint64_t> parameters;
    bool has_size;
    uint32_t size;
  } const cases[] = {
      {0xE0000008, {5'000'000'000}, true, 4'294'967'295u},
      {0xE0000008, {1'048'576, 7}, true, 1'048'576u},
      {0xE0000008, {0xFFFFFFFF}, true, 0xFFFFFFFFu},
      {0xE0000008, {}, false, 0},
      {0xC0000005, {1'048'576}, false, 0},
  };
  for (const Case& c : cases) {
    // Emplace replaces any exception from the previous case, so no earlier parameters carry over.
    snapshot_.exception.emplace();
    snapshot_.exception->code = c.code;
    snapshot_.exception->parameters = c.parameters;
    const StabilityReport report = Produce();
    const auto& memory =
        report.process_states(0).memory_state().windows_memory();
    // Streaming the expected size identifies which case failed.
    EXPECT_EQ(memory.has_oom_allocation_size(), c.has_size) << c.size;
    if (c.has_size) {
      EXPECT_EQ(memory.oom_allocation_size(), c.size);
    }
  }
}

// Even when the process cannot be opened, the entry keeps its id and the size from the exception,
// and the system figures are still present. Only the per-process measurements and the file system
// state are dropped.
TEST_F(StabilityReportTest, ProcessThatCannotBeOpened) {
  snapshot_.process_id = kNoSuchProcess;
  snapshot_.exception.emplace();
  snapshot_.exception->code = 0xE0000008;
  snapshot_.exception->parameters = {4096};
  const StabilityReport report = Produce();
  ASSERT_EQ(report.process_states_size(), 1);
  const ProcessState& state = report.process_states(0);
  EXPECT_EQ(state.process_id(), kNoSuchProcess);
  ASSERT_TRUE(state.memory_state().has_windows_memory());
  const auto& memory = state.memory_state().windows_memory();
  EXPECT_EQ(memory.oom_allocation_size(), 4096u);
  EXPECT_FALSE(memory.has_private_usage_pages());
  EXPECT_FALSE(state.has_file_system_state());
  EXPECT_TRUE(report.has_system_memory_state());
}

TEST_F(StabilityReportTest, EveryCallFailing) {
  win32::fault::Inject("K32GetPerformanceInfo", win32::ERROR_ACCESS_DENIED);
  win32::fault::Inject("OpenProcess", win32::ERROR_ACCESS_DENIED);
  const StabilityReport report = Produce();
  EXPECT_FALSE(report.has_system_memory_state());
  ASSERT_EQ(report.process_states_size(), 1);
  const ProcessState& state = report.process_states(0);
  EXPECT_EQ(state.process_id(), snapshot_.process_id);
  EXPECT_TRUE(state.memory_state().has_windows_memory());
  // A byte size of 0 shows that the windows_memory message exists with no field set.
  EXPECT_EQ(state.memory_state().windows_memory().ByteSizeLong(), 0u);
  EXPECT_FALSE(state.has_file_system_state());
}

// A failed memory query drops only the memory figures. The handle count from the fd entries still
// appears.
TEST_F(StabilityReportTest, MeasurementsFailIndependently) {
  win32::fault::Inject("K32GetProcessMemoryInfo", win32::ERROR_ACCESS_DENIED);
  const ProcessState state = Produce().process_states(0);
  EXPECT_FALSE(state.memory_state().windows_memory().has_private_usage_pages());
  EXPECT_EQ(state.file_system_state()
                .windows_file_system_state()
                .process_handle_count(),
            3u);
}

}  // namespace
}  // namespace stability_report

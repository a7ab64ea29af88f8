/*
 * Tests the crash-handler entry in two ways. CrashHandlerArguments is checked against parsed
 * command lines. RunAsCrashHandler is checked against the library's testing hooks: the last
 * handler-main call is read back, and a simulated crash snapshot is turned into a report file that
 * the test parses. GuardedAllocatorCrash builds a fake crashed process whose memory holds a
 * guarded-allocator state, one slot record and a slot table, which gives the guarded-allocation
 * source something to analyse.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/strings/string_number_conversions.h"
#include "base/strings/utf_string_conversions.h"
#include "components/stability_report/stability_report.pb.h"
#include "components/zvk_asan/common/allocator_state.h"
#include "components/zvk_asan/crash_handler/crash.pb.h"
#include "deps/crashpad/client/crashpad_info.h"
#include "deps/crashpad/client/simple_string_dictionary.h"
#include "deps/crashpad/handler/handler_entry.h"
#include "deps/crashpad/handler/report_file.h"
#include "deps/crashpad/test/fake_process_snapshot.h"
#include "installer/setup/run_as_crash_handler.h"
#include "win32/kernel32/handles.h"
#include "win32/test/scoped_machine.h"

namespace installer {
namespace {

using Strings = std::vector<std::string>;

// One command line and the exact UTF-8 argument vector expected after filtering, in order.
struct ArgumentCase {
  const char16_t* command_line;
  Strings expected;
};

TEST(CrashHandlerArgumentsTest, DropsTheSwitchesOfThisProgram) {
  const ArgumentCase kCases[] = {
      {u"C:\\q\\setup.exe --type=crashpad-handler --user-data-dir=x "
       u"--database=C:\\db /prefetch:7",
       {"C:\\q\\setup.exe", "--database=C:\\db"}},
      // The command line holds switch names in lower case, and keeps a
      // one-hyphen prefix as written.
      {u"C:\\q\\setup.exe --TYPE=crashpad-handler -type=crashpad-handler",
       {"C:\\q\\setup.exe", "-type=crashpad-handler"}},
      // Without "=" the switch is not one of the two prefixes.
      {u"C:\\q\\setup.exe --user-data-dir --monitor-self",
       {"C:\\q\\setup.exe", "--user-data-dir", "--monitor-self"}},
      // A slash removes an element wherever it stands, the program too.
      {u"/opt/setup.exe /a --database=d /b", {"--database=d"}},
      {u"C:\\q\\setup.exe", {"C:\\q\\setup.exe"}},
      // Plain arguments come after the switches, as the command line
      // keeps them.
      {u"C:\\q\\setup.exe arg --url=\u00e9",
       {"C:\\q\\setup.exe", "--url=\xc3\xa9", "arg"}},
  };
  for (const ArgumentCase& c : kCases) {
    const base::CommandLine command_line =
        base::CommandLine::FromString(c.command_line);
    // Switch names are passed without hyphens, as RunAsCrashHandler's callers pass them.
    EXPECT_EQ(CrashHandlerArguments(command_line, "type", "user-data-dir"),
              c.expected)
        << base::UTF16ToUTF8(c.command_line);
  }
}

// A crashed process whose guarded allocator (malloc flavour) caught a
// use-after-free of its only allocation.
class GuardedAllocatorCrash {
 public:
  static constexpr uint64_t kPage = 4096;
  static constexpr uint64_t kRegion = 0x10000000;
  // The region spans three pages, 0x10000000 to 0x10003000, and the only slot page is the second
  // one, at 0x10001000.
  static constexpr uint64_t kSlotPage = kRegion + kPage;
  // The module annotation below carries this same address as the text "0x5000", so the two must
  // change together.
  static constexpr uint64_t kStateAddress = 0x5000;
  static constexpr uint64_t kMetadataAddress = 0x600000;
  static constexpr uint64_t kTableAddress = 0x700000;

  explicit GuardedAllocatorCrash(uint32_t process_id) {
    zvk_asan::GuardedAllocatorState state = {};
    state.region_base = kRegion;
    state.region_end = kRegion + kPage * 3;
    state.first_slot_page = kSlotPage;
    state.metadata_count = 1;
    state.requested_slots = 1;
    state.reserved_slots = 1;
    state.page_size = kPage;
    state.metadata_address = kMetadataAddress;
    state.slot_to_metadata_address = kTableAddress;
    zvk_asan::SlotRecord record;
    std::memset(&record, 0, sizeof(record));
    // The allocation starts 16 bytes into the slot page. The fault at kSlotPage + 20 falls 4 bytes
    // inside its 32 bytes.
    record.alloc_address = kSlotPage + 16;
    record.alloc_size = 32;
    record.alloc_info.trace_collected = 1;
    record.dealloc_info.trace_collected = 1;
    const uint16_t table[] = {0};

    snapshot.process_id = process_id;
    snapshot.AddModule()->AddAnnotation("zvk-asan-malloc", 1, "0x5000");
    snapshot.exception.emplace();
    // This is the Windows access-violation code. In its parameters, element 0 is 0 (a read) and
    // element 1 is the faulting address.
    snapshot.exception->code = 0xC0000005;
    snapshot.exception->parameters = {0, kSlotPage + 20};
    // Each block is copied into the snapshot's memory at its fake address, so a reader of the
    // snapshot finds the state, the record and the table there.
    snapshot.memory->Add(kStateAddress, &state, sizeof(state));
    snapshot.memory->Add(kMetadataAddress, &record, sizeof(record));
    snapshot.memory->Add(kTableAddress, table, sizeof(table));
  }

  crashpad::test::FakeProcessSnapshot snapshot;
};

class RunAsCrashHandlerTest : public win32::test::MachineTest {
 protected:
  // Clears the simulated crashes so that no later test reaches a snapshot that pointed at a
  // destroyed stack object.
  ~RunAsCrashHandlerTest() override {
    crashpad::SetSimulatedCrashesForTesting({});
  }

  // An empty exe_dir is enough, because RunAsCrashHandler does not read that parameter.
  static int Run(const std::u16string& text) {
    return RunAsCrashHandler(base::CommandLine::FromString(text),
                             base::FilePath(), "type", "user-data-dir");
  }
};

TEST_F(RunAsCrashHandlerTest, ReportCarriesBothStreams) {
  GuardedAllocatorCrash crash(win32::GetCurrentProcessId());
  crashpad::SetSimulatedCrashesForTesting({&crash.snapshot});
  // Clears any annotation block left by an earlier run, so the checks below see only this run's
  // block.
  crashpad::CrashpadInfo::GetCrashpadInfo()->set_simple_annotations(nullptr);

  // "/s" is dropped by the slash rule and the two switches of this program by name, which leaves
  // only the program and "--database".
  ASSERT_EQ(Run(u"C:\\q\\setup.exe --type=crashpad-handler "
                u"--user-data-dir=C:\\profile --database=C:\\crash /s"),
            0);

  const std::optional<crashpad::HandlerMainCall> call =
      crashpad::LastHandlerMainCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->arguments,
            (Strings{"C:\\q\\setup.exe", "--database=C:\\crash"}));
  EXPECT_TRUE(call->null_terminated);
  EXPECT_EQ(call->source_count, 2u);

  const crashpad::SimpleStringDictionary* annotations =
      crashpad::CrashpadInfo::GetCrashpadInfo()->simple_annotations();
  ASSERT_TRUE(annotations);
  EXPECT_STREQ(annotations->GetValueForKey("ptype"), "crashpad-handler");
  // Exactly one key, because the process type is the only annotation written.
  EXPECT_EQ(annotations->GetCount(), 1u);

  const std::u16string pid = base::UintToWString(win32::GetCurrentProcessId());
  std::string bytes;
  // The report is named after the snapshot's process id, which the fixture set to this process's
  // id, followed by "-0.qcr" under the database's reports directory.
  ASSERT_TRUE(base::ReadFileToString(
      base::FilePath(u"C:\\crash\\reports\\" + pid + u"-0.qcr"), &bytes));
  crashpad::Report report;
  ASSERT_TRUE(crashpad::ParseReport(bytes, &report));
  EXPECT_EQ(report.process_id, win32::GetCurrentProcessId());
  ASSERT_EQ(report.streams.size(), 2u);

  // The streams follow the order in which the sources were added: the stability report first, the
  // guarded-allocation analysis second.
  EXPECT_EQ(report.streams[0].type, 0x4B6B0002u);
  stability_report::StabilityReport stability;
  ASSERT_TRUE(stability.ParseFromString(report.streams[0].data));
  ASSERT_EQ(stability.process_states_size(), 1);
  EXPECT_EQ(stability.process_states(0).process_id(),
            win32::GetCurrentProcessId());

  EXPECT_EQ(report.streams[1].type, 0x4B6B0004u);
  zvk_asan::Crash analysis;
  ASSERT_TRUE(analysis.ParseFromString(report.streams[1].data));
  // The fault lies inside the 32-byte allocation at kSlotPage + 16, so the analysis names that
  // allocation's address.
  EXPECT_EQ(analysis.error_type(), zvk_asan::Crash::USE_AFTER_FREE);
  EXPECT_EQ(analysis.allocation_address(),
            GuardedAllocatorCrash::kSlotPage + 16);
  EXPECT_EQ(analysis.allocator(), zvk_asan::Crash::MALLOC);
}

// The handler main's answer is the result, whatever it is; a missing or
// empty type only skips the annotation block.
TEST_F(RunAsCrashHandlerTest, ResultAndAnnotationFollowTheCommandLine) {
  struct {
    const char16_t* command_line;
    int result;
    bool annotated;
  } const kCases[] = {
      {u"C:\\q\\setup.exe --type=crashpad-handler", 1, true},
      {u"C:\\q\\setup.exe --database=C:\\crash", 0, false},
      {u"C:\\q\\setup.exe --type= --database=C:\\crash", 0, false},
      {u"C:\\q\\setup.exe --type=other --database=C:\\crash", 0, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::UTF16ToUTF8(c.command_line));
    // Reset on every case, because the annotation block stays set after each run.
    crashpad::CrashpadInfo::GetCrashpadInfo()->set_simple_annotations(nullptr);
    EXPECT_EQ(Run(c.command_line), c.result);
    const crashpad::SimpleStringDictionary* annotations =
        crashpad::CrashpadInfo::GetCrashpadInfo()->simple_annotations();
    EXPECT_EQ(annotations != nullptr, c.annotated);
    const std::optional<crashpad::HandlerMainCall> call =
        crashpad::LastHandlerMainCall();
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->null_terminated);
  }
  // No crash was given: only the arguments were recorded.
  EXPECT_FALSE(base::PathExists(base::FilePath(
      u"C:\\crash\\reports\\" +
      base::UintToWString(win32::GetCurrentProcessId()) + u"-0.qcr")));
}

}  // namespace
}  // namespace installer

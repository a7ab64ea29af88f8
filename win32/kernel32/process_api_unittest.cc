/*
 * Checks the process API by launching a real helper executable inside a per-test machine and
 * watching what the parent can see. Each test starts children through CreateProcessW, either
 * directly or through Start and StartHelper. It waits with Finish and then checks one or more of:
 * the exit code, the text the child writes to the file named by QUISK_TEST_OUTPUT, or parent-side
 * state such as handle counts, descriptor counts and process records. SetUp points that variable
 * at a file under the machine root so Output can read each child's report. TearDown clears the
 * variable, the elevation prompt answer and the test elevation, so no test leaks them into the
 * next. The last tests cover named mutexes, including one abandoned by a child that dies holding
 * it.
 */
#include "win32/kernel32/process_api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "win32/advapi32/access_token.h"
#include "win32/kernel32/clock.h"
#include "win32/kernel32/command_line.h"
#include "win32/shell32/command_line_to_argv.h"
#include "win32/kernel32/environment.h"
#include "win32/kernel32/file_mapping.h"
#include "win32/kernel32/file_system.h"
#include "win32/errors.h"
#include "win32/machine/handle_inheritance.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/module.h"
#include "win32/kernel32/mutex.h"
#include "win32/machine/path_mapping.h"
#include "win32/machine/running_image.h"
#include "win32/shell32/shell_execute.h"
#include "win32/kernel32/start_calls.h"
#include "win32/kernel32/synch.h"
#include "win32/test/scoped_machine.h"
#include "win32/machine/text.h"
#include "win32/kernel32/threads.h"
#include "win32/machine/token.h"
#include "win32/kernel32/toolhelp.h"
#include "win32/kernel32/virtual_memory.h"

namespace win32 {
namespace {

// Fixture on top of test::MachineTest; output_host_ is only valid after SetUp, and every child
// that reports writes to that one file.
class ProcessTest : public test::MachineTest {
 protected:
  void SetUp() override {
    // A host path, not a Windows one: Output opens it with std::ifstream, so the child must be
    // told the same host path.
    output_host_ = machine_root() + "/child_output";
    // Set through SetEnvironmentVariableW so a launch without an environment block hands it to the
    // child; a launch with its own block must repeat it, as EnvironmentBlockAndCurrentDirectory
    // does.
    SetEnvironmentVariableW(u"QUISK_TEST_OUTPUT",
                            Utf8ToUtf16(output_host_).c_str());
  }
  void TearDown() override {
    // A null value removes the variable, so a later fixture starts from nothing.
    SetEnvironmentVariableW(u"QUISK_TEST_OUTPUT", nullptr);
    // RunasStartsElevatedUnlessDeclined sets this to "no"; clearing it here means a failed
    // assertion there cannot make later elevation prompts decline.
    unsetenv(kElevationPromptAnswerVariable);
    // Several tests raise elevation and an ASSERT can return before they lower it, so the reset
    // must happen here.
    SetCurrentProcessElevatedForTesting(false);
  }

  static std::u16string HelperPath() {
    // WIN32_PROCESS_CHILD_PATH is the helper's host path; ToWindowsPath turns it into the Windows
    // path that CreateProcessW resolves.
    return ToWindowsPath(WIN32_PROCESS_CHILD_PATH);
  }

  // Copies the helper into the machine as |windows_path| (a file of its
  // own, so no other test's child shares its image).
  std::u16string InstallHelper(const std::u16string& windows_path) {
    // EXPECT rather than ASSERT, because ASSERT cannot return from a function that yields a value.
    std::string host;
    EXPECT_TRUE(ToHostPath(windows_path, &host));
    std::filesystem::create_directories(
        std::filesystem::path(host).parent_path());
    // copy_file without options refuses an existing destination, so each Windows path can be
    // installed only once per machine. It copies the file's attributes, so the copy stays
    // executable.
    std::filesystem::copy_file(WIN32_PROCESS_CHILD_PATH, host);
    return windows_path;
  }

  // Starts |command_line|; the process handle, or null on failure.
  HANDLE Start(std::u16string command_line, DWORD flags = 0,
               PROCESS_INFORMATION* out = nullptr) {
    // cb must be filled in; all other fields zero mean no standard handles, no show-window flag
    // and no attribute list.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // command_line is taken by value because CreateProcessW wants a writable LPWSTR; data() gives
    // it a private buffer.
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                        flags, nullptr, nullptr, &startup, &info)) {
      // The last error is left as CreateProcessW set it; callers read it right after a null
      // return.
      return nullptr;
    }
    // With |out| the caller receives both handles and must close hThread itself. Otherwise the
    // thread handle is closed here, so only the process handle is left to manage.
    if (out) {
      *out = info;
    } else {
      CloseHandle(info.hThread);
    }
    return info.hProcess;
  }

  HANDLE StartHelper(std::u16string_view arguments) {
    // The path is quoted so a helper path with blanks stays one token; the arguments follow after
    // a single blank.
    return Start(QuoteArgument(HelperPath()) + u" " +
                 std::u16string(arguments));
  }

  // Waits for |process| and returns its exit code (closing the handle).
  static DWORD Finish(HANDLE process) {
    // A 20-second bound makes a hung child fail the expectation instead of blocking the run. The
    // code is still read, and the handle is closed either way, so callers must not close it again.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 20000));
    DWORD code = 0;
    // If the query fails, |code| stays 0.
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    CloseHandle(process);
    return code;
  }

  // The whole file is read as raw bytes. Tests compare it in full after each child, which relies
  // on each report replacing the previous one.
  std::string Output() const {
    std::ifstream file(output_host_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

  std::string output_host_;
};

// The codes cover values a host status keeps (0, 1, 255), one it loses entirely (256 truncates to
// 0), and ones with high bits (0x12345678 would reach a shell as 0x78). All must come back whole
// from the recorded code.
TEST_F(ProcessTest, FullExitCodesReachTheParent) {
  for (DWORD code :
       {0u, 1u, 255u, 256u, 0x12345678u, 0xC0000409u, 0xFFFFFFFFu}) {
    // std::to_string writes decimal; the helper also takes hex, as "exit 0x10203" below shows.
    HANDLE process = StartHelper(u"exit " + Utf8ToUtf16(std::to_string(code)));
    ASSERT_TRUE(process) << GetLastError();
    EXPECT_EQ(code, Finish(process)) << code;
  }
}

TEST_F(ProcessTest, ExitCodesOfProcessesThatDidNotCallExitProcess) {
  // The helper dies on a breakpoint signal without recording a code, so the parent gets the code
  // mapped from the signal.
  HANDLE process = StartHelper(u"trap");
  ASSERT_TRUE(process);
  EXPECT_EQ(0x80000003u, Finish(process));
  // A plain return from main: the host status.
  process = StartHelper(u"unknown-command");
  ASSERT_TRUE(process);
  // 200 is what the helper returns from main for a command it does not know; it is below 256, so
  // the host status carries it intact.
  EXPECT_EQ(200u, Finish(process));
}

TEST_F(ProcessTest, TimedWaitOnRunningChildTimesOutThenTerminate) {
  HANDLE process = StartHelper(u"sleep 20000");
  ASSERT_TRUE(process);
  // The child sleeps 20 s, so 100 ms always times out and GetExitCodeProcess must still say
  // STILL_ACTIVE.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(process, 100));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(STILL_ACTIVE, code);

  // The code has its high bit set, so reading it back whole shows it came from the recorded value,
  // not from the host status of a killed process.
  ASSERT_TRUE(TerminateProcess(process, 0xDEAD0001));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 10000));
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(0xDEAD0001u, code);
  // An ended process cannot be terminated again; its code stays.
  EXPECT_FALSE(TerminateProcess(process, 7));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  ASSERT_TRUE(GetExitCodeProcess(process, &code));
  EXPECT_EQ(0xDEAD0001u, code);
  CloseHandle(process);
}

TEST_F(ProcessTest, WaitForMultipleObjectsMixesProcessesAndEvents) {
  HANDLE sleeper = StartHelper(u"sleep 20000");
  HANDLE quick = StartHelper(u"exit 3");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(sleeper && quick && event);
  // The order matters: quick is at index 2, so a wait-any returning WAIT_OBJECT_0 + 2 proves that
  // only the exited child signalled.
  const HANDLE handles[] = {sleeper, event, quick};
  EXPECT_EQ(WAIT_OBJECT_0 + 2,
            WaitForMultipleObjects(3, handles, FALSE, 20000));
  // A wait-all with 50 ms times out because the sleeper still runs and the event is unset.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, handles, TRUE, 50));
  TerminateProcess(sleeper, 1);
  // The event is manual-reset, so it stays signalled for the wait-all below. The sleeper's
  // termination result is not checked, but the wait-all needs it to have ended.
  SetEvent(event);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, handles, TRUE, 20000));
  for (HANDLE h : handles) CloseHandle(h);
}

TEST_F(ProcessTest, ChildSeesTheExactCommandLine) {
  const std::u16string program = QuoteArgument(HelperPath());
  // The cases cover repeated and trailing blanks, empty quoted arguments, escaped quotes and
  // backslashes, tabs, non-ASCII text including a surrogate pair, and shell metacharacters. None
  // of them may be normalised on the way to the child.
  const std::u16string cases[] = {
      program + u" cmdline",
      program + u"  cmdline   trailing   ",
      program + u" cmdline \"two words\" \"\" \"a\\\"b\" c\\\\\"d e\"",
      program + u"\tcmdline\tTAB\t\"x\ty\"",
      program + u" cmdline \u00e9\u00df \U0001F600 \"\u4e2d \u6587\"",
      program + u" cmdline --switch=\"C:\\Program Files\\x\\\\\" /f -v",
      program + u" cmdline \\\\server\\share\\ \"%PATH%\" ^& | > <",
  };
  for (const std::u16string& text : cases) {
    HANDLE process = Start(text);
    ASSERT_TRUE(process) << GetLastError();
    ASSERT_EQ(0u, Finish(process));
    // The child writes its command line as raw UTF-16 units; bytes.size() / 2 gives the unit
    // count, so any odd trailing byte is dropped.
    const std::string bytes = Output();
    EXPECT_EQ(text,
              std::u16string(reinterpret_cast<const char16_t*>(bytes.data()),
                             bytes.size() / 2))
        << Utf16ToUtf8(text);
  }
}

TEST_F(ProcessTest, ImageResolution) {
  // The installed name has blanks and no extension, so only the left-to-right blank search can
  // find it.
  const std::u16string installed =
      InstallHelper(u"C:\\Program Files\\Quisk Test\\child tool");
  // Unquoted, with blanks: the name runs to the first blank that makes a
  // file. The child splits its text as ever, so its arguments start with
  // "Files\Quisk" and it gives up (200).
  HANDLE process = Start(u"C:\\Program Files\\Quisk Test\\child tool exit 5");
  ASSERT_TRUE(process) << GetLastError();
  char16_t buffer[MAX_PATH];
  DWORD size = MAX_PATH;
  // The candidates tried are "C:\Program", "C:\Program Files\Quisk", "C:\Program Files\Quisk
  // Test\child", then "...\child tool", which exists. The size returned is the path length without
  // the terminator, so the comparison is exact.
  ASSERT_TRUE(QueryFullProcessImageNameW(process, 0, buffer, &size));
  EXPECT_EQ(installed, std::u16string(buffer, size));
  EXPECT_EQ(200u, Finish(process));
  // ".exe" is appended only when the name alone is no file.
  InstallHelper(u"C:\\Tools\\helper.exe");
  // "C:\Tools\helper" names no file, so ".exe" is appended and "helper.exe" runs "exit 6".
  process = Start(u"C:\\Tools\\helper exit 6");
  ASSERT_TRUE(process) << GetLastError();
  EXPECT_EQ(6u, Finish(process));
  // The application name wins over the command line's first token.
  std::u16string text = u"anything exit 9";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(CreateProcessW(installed.c_str(), text.data(), nullptr, nullptr,
                             FALSE, 0, nullptr, nullptr, &startup, &info));
  CloseHandle(info.hThread);
  EXPECT_EQ(9u, Finish(info.hProcess));

  struct {
    const char16_t* command_line;
    DWORD error;
  } failures[] = {
      {u"C:\\nowhere\\missing.exe", ERROR_PATH_NOT_FOUND},
      {u"C:\\Tools\\missing.exe", ERROR_FILE_NOT_FOUND},
      {u"\"C:\\Program Files\"", ERROR_ACCESS_DENIED},
  };
  // C:\nowhere does not exist, so the error is about the path. C:\Tools exists from the install
  // above, so only the file is missing. The quoted "C:\Program Files" is a folder, which gives
  // ERROR_ACCESS_DENIED.
  for (const auto& failure : failures) {
    EXPECT_FALSE(Start(failure.command_line))
        << Utf16ToUtf8(failure.command_line);
    EXPECT_EQ(failure.error, GetLastError())
        << Utf16ToUtf8(failure.command_line);
  }
  // Not an executable file.
  std::string host;
  ASSERT_TRUE(ToHostPath(u"C:\\Tools\\helper.exe", &host));
  // Dropping the execute bits keeps the file present, so the launch fails as not executable rather
  // than as not found.
  chmod(host.c_str(), 0644);
  EXPECT_FALSE(Start(u"C:\\Tools\\helper.exe"));
  EXPECT_EQ(ERROR_BAD_EXE_FORMAT, GetLastError());
}

// The iterator holds a descriptor of its own while counting, but the same one in every call, so
// two counts stay comparable.
size_t OpenDescriptorCount() {
  return static_cast<size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                    std::filesystem::directory_iterator()));
}

// A child whose image the host cannot run ends at once; it is reaped and
// nothing of it stays open in the parent.
TEST_F(ProcessTest, ImageThatCannotRunLeavesNothingBehind) {
  std::string host;
  ASSERT_TRUE(ToHostPath(u"C:\\Tools\\garbage.exe", &host));
  std::filesystem::create_directories(
      std::filesystem::path(host).parent_path());
  // Text with execute bits set: the host accepts the path but cannot run it, which must give
  // ERROR_BAD_EXE_FORMAT like the 0644 case.
  std::ofstream(host) << "not a program";
  chmod(host.c_str(), 0755);
  // Whatever a launch opens for good (the arena) is open from now on.
  ASSERT_EQ(0u, Finish(StartHelper(u"exit 0")));
  const size_t descriptors = OpenDescriptorCount();
  // Three failed launches, so a leak of even one descriptor or child per launch shows up as a
  // difference of three.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(Start(u"C:\\Tools\\garbage.exe"));
    EXPECT_EQ(ERROR_BAD_EXE_FORMAT, GetLastError());
  }
  // A successful launch after the failures, so the count is taken with the launch path in its
  // usual state.
  ASSERT_EQ(0u, Finish(StartHelper(u"exit 0")));
  EXPECT_EQ(descriptors, OpenDescriptorCount());
}

TEST_F(ProcessTest, EnvironmentBlockAndCurrentDirectory) {
  // Each entry ends with a NUL and one more NUL ends the block. The block replaces the child's
  // environment, so QUISK_TEST_OUTPUT must be in it for the child to report.
  std::u16string block = u"FOO=bar";
  block.push_back(0);
  block += u"QUISK_TEST_OUTPUT=" + Utf8ToUtf16(output_host_);
  block.push_back(0);
  block.push_back(0);
  std::u16string text = QuoteArgument(HelperPath()) + u" env FOO";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // A block needs CREATE_UNICODE_ENVIRONMENT.
  EXPECT_FALSE(CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0,
                              block.data(), nullptr, &startup, &info));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  ASSERT_TRUE(CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE,
                             CREATE_UNICODE_ENVIRONMENT, block.data(),
                             u"C:\\Windows", &startup, &info));
  CloseHandle(info.hThread);
  EXPECT_EQ(0u, Finish(info.hProcess));
  EXPECT_EQ("bar", Output());

  // No block here, only a current directory that does not exist. The launch fails with
  // ERROR_DIRECTORY even though the image is fine.
  EXPECT_FALSE(CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0,
                              nullptr, u"C:\\NoSuchDir", &startup, &info));
  EXPECT_EQ(ERROR_DIRECTORY, GetLastError());
}

TEST_F(ProcessTest, ChildInheritsTheCallersToken) {
  for (bool elevated : {false, true}) {
    // The child inherits the token in force at launch, so each pass must see exactly the flag set
    // just before it.
    SetCurrentProcessElevatedForTesting(elevated);
    HANDLE process = StartHelper(u"token");
    ASSERT_TRUE(process);
    EXPECT_EQ(0u, Finish(process));
    EXPECT_EQ(elevated ? "elevated=1" : "elevated=0", Output());
  }
}

TEST_F(ProcessTest, RunasStartsElevatedUnlessDeclined) {
  SHELLEXECUTEINFOW info = {};
  info.cbSize = sizeof(info);
  // Without SEE_MASK_NOCLOSEPROCESS, hProcess would not be filled in and Finish could not wait.
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.lpVerb = u"runas";
  const std::u16string file = HelperPath();
  info.lpFile = file.c_str();
  info.lpParameters = u"token";
  // The prompt-answer variable is unset here and the child comes up elevated, so the prompt is
  // accepted when no answer is set.
  ASSERT_TRUE(ShellExecuteExW(&info)) << GetLastError();
  ASSERT_TRUE(info.hProcess);
  EXPECT_EQ(0u, Finish(info.hProcess));
  EXPECT_EQ("elevated=1", Output());

  setenv(kElevationPromptAnswerVariable, "no", 1);
  // Finish already closed the previous handle; resetting it means the check below reads only what
  // this call left.
  info.hProcess = nullptr;
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(ERROR_CANCELLED, GetLastError());
  EXPECT_FALSE(info.hProcess);

  // The plain verb needs no prompt and keeps the caller's token.
  info.lpVerb = nullptr;
  ASSERT_TRUE(ShellExecuteExW(&info));
  EXPECT_EQ(0u, Finish(info.hProcess));
  EXPECT_EQ("elevated=0", Output());
  info.lpVerb = u"print";
  // With "print" the call fails with ERROR_NO_ASSOCIATION.
  EXPECT_FALSE(ShellExecuteExW(&info));
  EXPECT_EQ(ERROR_NO_ASSOCIATION, GetLastError());
}

// A stand-in for the security layer's tokens: the handle value 0x1000 is
// the shell's limited token.
bool FakeTokenResolver(HANDLE token, process_table::TokenSummary* summary) {
  if (token != reinterpret_cast<HANDLE>(0x1000)) return false;
  *summary = process_table::SummaryFor(false);
  return true;
}

TEST_F(ProcessTest, LaunchWithALimitedTokenFromAnElevatedProcess) {
  SetCurrentProcessElevatedForTesting(true);
  // The resolver is process-wide; this test sets it back to null at the end.
  SetTokenSummaryResolver(&FakeTokenResolver);
  std::u16string text = QuoteArgument(HelperPath()) + u" token";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(CreateProcessWithTokenW(reinterpret_cast<HANDLE>(0x1000), 0,
                                      HelperPath().c_str(), text.data(), 0,
                                      nullptr, nullptr, &startup, &info));
  CloseHandle(info.hThread);
  process_table::TokenSummary summary;
  // The child's record reports the token given to the launch, not the elevated caller's.
  ASSERT_TRUE(GetProcessTokenSummary(info.hProcess, &summary));
  EXPECT_FALSE(summary.elevated);
  EXPECT_EQ(process_table::kIntegrityMedium, summary.integrity_rid);
  EXPECT_EQ(0u, Finish(info.hProcess));
  EXPECT_EQ("elevated=0", Output());

  // 0x2000 is not the value the resolver accepts, so it answers false and the launch fails with
  // ERROR_INVALID_HANDLE. A null application name means the image comes from the command line.
  EXPECT_FALSE(CreateProcessWithTokenW(reinterpret_cast<HANDLE>(0x2000), 0,
                                       nullptr, text.data(), 0, nullptr,
                                       nullptr, &startup, &info));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  SetTokenSummaryResolver(nullptr);
}

// The security layer's own tokens: an elevated process launches with its
// limited linked token, and the child's token reads back as limited.
TEST_F(ProcessTest, LaunchWithTheLinkedLimitedToken) {
  SetCurrentProcessElevatedForTesting(true);
  HANDLE own = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own));
  TOKEN_LINKED_TOKEN linked = {};
  DWORD size = 0;
  // The linked token of an elevated token is its limited twin. LinkedToken is a new handle, closed
  // at the end.
  ASSERT_TRUE(GetTokenInformation(own, TokenLinkedToken, &linked,
                                  sizeof(linked), &size));
  std::u16string text = QuoteArgument(HelperPath()) + u" token";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(CreateProcessWithTokenW(linked.LinkedToken, 0,
                                      HelperPath().c_str(), text.data(), 0,
                                      nullptr, nullptr, &startup, &info));
  CloseHandle(info.hThread);
  HANDLE child_token = nullptr;
  // OpenProcessToken on the child's process handle reads the child's record, so this checks what
  // other processes see.
  ASSERT_TRUE(OpenProcessToken(info.hProcess, TOKEN_QUERY, &child_token));
  TOKEN_ELEVATION elevation = {};
  ASSERT_TRUE(GetTokenInformation(child_token, TokenElevation, &elevation,
                                  sizeof(elevation), &size));
  EXPECT_EQ(0u, elevation.TokenIsElevated);
  EXPECT_EQ(0u, Finish(info.hProcess));
  EXPECT_EQ("elevated=0", Output());
  CloseHandle(child_token);
  CloseHandle(linked.LinkedToken);
  CloseHandle(own);
}

// What other processes see of a child's token follows the whole token, not
// only whether it is elevated.
TEST_F(ProcessTest, ChildRecordCarriesTheWholeToken) {
  // A low-integrity token is neither elevated nor medium, so the record must carry the integrity
  // level itself, not just the flag.
  setenv(kTokenIntegrityVariable, "low", 1);
  ReloadTokenForTesting();
  std::u16string text = QuoteArgument(HelperPath()) + u" exit 0";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(CreateProcessW(HelperPath().c_str(), text.data(), nullptr,
                             nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &info));
  CloseHandle(info.hThread);
  process_table::TokenSummary summary;
  ASSERT_TRUE(GetProcessTokenSummary(info.hProcess, &summary));
  EXPECT_EQ(process_table::kIntegrityLow, summary.integrity_rid);
  EXPECT_EQ(0u, Finish(info.hProcess));
  // The variable is cleared and the token reloaded so later tests start from the default token.
  unsetenv(kTokenIntegrityVariable);
  ReloadTokenForTesting();
}

TEST_F(ProcessTest, OpenProcessAndQueries) {
  // Pid 0 names no process, so OpenProcess fails with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
  // A host process that is not of this machine.
  EXPECT_FALSE(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 1));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  // A distinct name and folder, so the snapshot below can find this child by file name.
  const std::u16string image =
      InstallHelper(u"C:\\Program Files\\Quisk\\quisk_child.exe");
  FILETIME before;
  GetSystemTimeAsFileTime(&before);
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(Start(QuoteArgument(image) + u" sleep 20000", 0, &info));
  CloseHandle(info.hThread);
  // GetProcessId must agree with the id filled into PROCESS_INFORMATION.
  EXPECT_EQ(info.dwProcessId, GetProcessId(info.hProcess));

  // Only the limited rights are asked for; they must be enough for the image name and the times.
  HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                              FALSE, info.dwProcessId);
  ASSERT_TRUE(opened) << GetLastError();
  char16_t buffer[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(opened, 0, buffer, &size));
  EXPECT_EQ(image, std::u16string(buffer, size));
  // Five units cannot hold the path and its terminator.
  size = 5;
  EXPECT_FALSE(QueryFullProcessImageNameW(opened, 0, buffer, &size));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

  FILETIME creation, exit, kernel, user;
  ASSERT_TRUE(GetProcessTimes(opened, &creation, &exit, &kernel, &user));
  // The lambda joins the two halves into one count of 100 ns units; 20000000 units give 2 s of
  // slack for a creation time read from the host's start time.
  const auto value = [](const FILETIME& t) {
    return (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  };
  // Creation times come from the host's start time, in clock ticks.
  EXPECT_GE(value(creation) + 20000000, value(before));
  // A running process has no exit time, so the value is zero.
  EXPECT_EQ(0u, value(exit));
  // Without PROCESS_TERMINATE the handle cannot end the process.
  EXPECT_FALSE(TerminateProcess(opened, 1));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());

  // Enumeration finds the child by name, with its parent.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(INVALID_HANDLE_VALUE, snapshot);
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  bool found_child = false;
  bool found_self = false;
  // Process32FirstW and Process32NextW fill |entry| in turn; the loop ends when one fails, and the
  // last error is then ERROR_NO_MORE_FILES.
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok;
       ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == info.dwProcessId) {
      found_child = true;
      // szExeFile holds only the image's file name, not its folder.
      EXPECT_EQ(std::u16string(u"quisk_child.exe"),
                std::u16string(entry.szExeFile));
      EXPECT_EQ(GetCurrentProcessId(), entry.th32ParentProcessID);
    }
    // The test process itself has a record in the table, so it must show up too.
    found_self |= entry.th32ProcessID == GetCurrentProcessId();
  }
  EXPECT_EQ(ERROR_NO_MORE_FILES, GetLastError());
  EXPECT_TRUE(found_child);
  EXPECT_TRUE(found_self);
  CloseHandle(snapshot);

  // The original full-access handle does the terminating. `opened` has SYNCHRONIZE, so Finish can
  // wait on it, and Finish also closes it.
  ASSERT_TRUE(TerminateProcess(info.hProcess, 2));
  EXPECT_EQ(2u, Finish(opened));
  // The ended process can be opened while a handle holds it.
  HANDLE again =
      OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, info.dwProcessId);
  ASSERT_TRUE(again);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(again, &code));
  EXPECT_EQ(2u, code);
  ASSERT_TRUE(GetProcessTimes(again, &creation, &exit, &kernel, &user));
  // Once the process has ended, its exit time is set and is not before its creation.
  EXPECT_GE(value(exit), value(creation));
  CloseHandle(again);
  CloseHandle(info.hProcess);
}

TEST_F(ProcessTest, ANonElevatedCallerCannotControlAnElevatedProcess) {
  // The child is started while elevated, so its token is elevated. Elevation is then dropped, so
  // this process asks as a non-elevated caller.
  SetCurrentProcessElevatedForTesting(true);
  HANDLE process = StartHelper(u"sleep 20000");
  ASSERT_TRUE(process);
  SetCurrentProcessElevatedForTesting(false);
  const DWORD pid = GetProcessId(process);
  // PROCESS_TERMINATE goes beyond SYNCHRONIZE and the limited query right, so a non-elevated
  // caller is refused.
  EXPECT_FALSE(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
  HANDLE limited =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  EXPECT_TRUE(limited);
  CloseHandle(limited);
  // Termination goes through the handle from the launch, made while elevated, not through a newly
  // opened one.
  TerminateProcess(process, 0);
  Finish(process);
}

TEST_F(ProcessTest, RunningImageCannotBeDeleted) {
  const std::u16string image = InstallHelper(u"C:\\Apps\\running.exe");
  std::string host;
  // IsRunningImage takes the device and inode, so a running image is identified by those values
  // rather than by its path.
  ASSERT_TRUE(ToHostPath(image, &host));
  struct stat st;
  ASSERT_EQ(0, stat(host.c_str(), &st));
  EXPECT_FALSE(IsRunningImage(st.st_dev, st.st_ino));
  HANDLE process = Start(QuoteArgument(image) + u" sleep 20000");
  ASSERT_TRUE(process);
  EXPECT_TRUE(IsRunningImage(st.st_dev, st.st_ino));
  TerminateProcess(process, 0);
  Finish(process);
  // After Finish has waited on the child, the image no longer counts as running.
  EXPECT_FALSE(IsRunningImage(st.st_dev, st.st_ino));
  // This process's own image counts too.
  ASSERT_EQ(0, stat("/proc/self/exe", &st));
  EXPECT_TRUE(IsRunningImage(st.st_dev, st.st_ino));
}

TEST_F(ProcessTest, SuspendedChildRunsAfterResume) {
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(Start(QuoteArgument(HelperPath()) + u" exit 11", CREATE_SUSPENDED,
                    &info));
  // "exit 11" would end at once, so still running after 200 ms shows the child has not started.
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(info.hProcess, 200));
  // The previous suspend count is returned: 1 for the first call, which starts the child, then 0
  // because it is already running.
  EXPECT_EQ(1u, ResumeThread(info.hThread));
  EXPECT_EQ(0u, ResumeThread(info.hThread));
  // The child's thread handle is signalled when the child ends.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hThread, 20000));
  CloseHandle(info.hThread);
  EXPECT_EQ(11u, Finish(info.hProcess));
}

// A child held at its start that has ended meanwhile (terminated here) has
// no thread to start: resuming it fails, whether or not calls were queued to
// it (writing those into its go-ahead pipe must not end this process), and
// nothing more can be given to it.
TEST_F(ProcessTest, ResumingAChildThatEndedWhileSuspendedFails) {
  // Sleep is used only as a routine with a known address to queue; it is queued with 1 as its
  // parameter.
  const PAPCFUNC sleep = reinterpret_cast<PAPCFUNC>(
      GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "Sleep"));
  ASSERT_NE(sleep, nullptr);
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "with a queued call" : "with nothing queued");
    PROCESS_INFORMATION info = {};
    ASSERT_TRUE(
        Start(u"C:\\Windows\\System32\\rundll32.exe", CREATE_SUSPENDED, &info));
    if (queued) {
      ASSERT_TRUE(QueueUserAPC(sleep, info.hThread, 1));
    }
    ASSERT_TRUE(TerminateProcess(info.hProcess, 0x2A));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 20000));
    // The error is cleared first, so ERROR_ACCESS_DENIED below must have been set by ResumeThread.
    SetLastError(0);
    EXPECT_EQ(static_cast<DWORD>(-1), ResumeThread(info.hThread));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    // Asked again, it says the same.
    EXPECT_EQ(static_cast<DWORD>(-1), ResumeThread(info.hThread));
    // Once the child has ended, giving it more work is refused the same way: queuing a call fails,
    // and so does reserving its memory.
    EXPECT_FALSE(QueueUserAPC(sleep, info.hThread, 1));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    EXPECT_EQ(nullptr, VirtualAllocEx(info.hProcess, nullptr, 16, MEM_COMMIT,
                                      PAGE_READWRITE));
    EXPECT_EQ(ERROR_ACCESS_DENIED, GetLastError());
    CloseHandle(info.hThread);
    // The code that TerminateProcess recorded survives all the refused calls.
    EXPECT_EQ(0x2Au, Finish(info.hProcess));
  }
}

// Each suspended child starts when it alone is resumed, whichever of two is
// resumed first: the one started later holds nothing that keeps the other's
// go-ahead from arriving.
TEST_F(ProcessTest, EitherOfTwoSuspendedChildrenStartsFirst) {
  for (const bool first_first : {true, false}) {
    SCOPED_TRACE(first_first ? "first resumed first" : "second resumed first");
    PROCESS_INFORMATION first = {};
    PROCESS_INFORMATION second = {};
    ASSERT_TRUE(Start(QuoteArgument(HelperPath()) + u" exit 21",
                      CREATE_SUSPENDED, &first));
    ASSERT_TRUE(Start(QuoteArgument(HelperPath()) + u" exit 22",
                      CREATE_SUSPENDED, &second));
    PROCESS_INFORMATION& early = first_first ? first : second;
    PROCESS_INFORMATION& late = first_first ? second : first;
    // Each child must return 1 when resumed, whichever is first. The early one exits at once,
    // while the late one must still be held at a zero-timeout wait.
    EXPECT_EQ(1u, ResumeThread(early.hThread));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(early.hProcess, 10000));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(late.hProcess, 0));
    EXPECT_EQ(1u, ResumeThread(late.hThread));
    CloseHandle(first.hThread);
    CloseHandle(second.hThread);
    // Codes follow identity, 21 for the first and 22 for the second, whatever the resume order.
    EXPECT_EQ(21u, Finish(first.hProcess));
    EXPECT_EQ(22u, Finish(second.hProcess));
  }
}

// A launch costs the same whatever the process did before. Here it has
// looked a name up without case in a folder of many files, which keeps that
// folder's listing; the child must not touch that memory (each page it writes
// is copied for it first) before it runs its image.
TEST_F(ProcessTest, LaunchCostsTheSameAfterLookupsInALargeFolder) {
  // /bin/true does almost nothing, so the child's page faults come mostly from the launch itself.
  const std::u16string command_line = QuoteArgument(ToWindowsPath("/bin/true"));
  // The fewest page faults of a few launches of a trivial image.
  auto child_faults = [&] {
    long fewest = -1;
    for (int i = 0; i < 3; ++i) {
      rusage before;
      rusage after;
      // RUSAGE_CHILDREN counts only children already waited for, so the difference covers the
      // launches reaped between the two calls.
      getrusage(RUSAGE_CHILDREN, &before);
      HANDLE process = Start(command_line);
      EXPECT_NE(process, nullptr) << GetLastError();
      // A failed launch makes the count -1; the fault comparison below then does not stand for
      // launch cost.
      if (!process) return -1L;
      EXPECT_EQ(0u, Finish(process));
      getrusage(RUSAGE_CHILDREN, &after);
      const long faults = after.ru_minflt - before.ru_minflt;
      // The fewest of three damps noise from one slow launch.
      if (fewest < 0 || faults < fewest) fewest = faults;
    }
    return fewest;
  };
  const long before = child_faults();

  std::string folder;
  ASSERT_TRUE(ToHostPath(u"C:\\many", &folder));
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  // 20000 files give a listing spanning many pages, so touching it in the child would cost many
  // faults.
  for (int i = 0; i < 20000; ++i) {
    const std::string name = folder + "/file number " + std::to_string(i);
    const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // The name differs from "file number 7" only in case, so only a case-blind lookup finds it, and
  // that lookup leaves the listing kept.
  EXPECT_NE(GetFileAttributesW(u"C:\\many\\FILE NUMBER 7"),
            INVALID_FILE_ATTRIBUTES);
  const long after = child_faults();
  // The listing spans thousands of pages; a child that freed it would fault
  // on each of them.
  EXPECT_LT(after, before + 200) << "before the folder: " << before;
}

// The usual pattern closes the thread handle at once, and the process handle
// after a wait or while the child still runs. Each launch must give back all
// it took: launches keep working after many, also several at a time.
TEST_F(ProcessTest, ManyLaunchesThatCloseTheirHandlesAtOnce) {
  // The count is taken before both passes; equality at the end shows each launch gave back every
  // handle it took.
  const size_t handles_before = OpenHandleCountForTesting();
  for (const bool wait_first : {true, false}) {
    SCOPED_TRACE(wait_first ? "waiting, then closing" : "closing at once");
    // Exit codes 1 to 20 tell the launches apart in the wait-first pass.
    for (DWORD i = 0; i < 20; ++i) {
      PROCESS_INFORMATION info = {};
      ASSERT_TRUE(Start(QuoteArgument(HelperPath()) + u" exit " +
                            Utf8ToUtf16(std::to_string(i + 1)),
                        0, &info))
          << "launch " << i << " failed with " << GetLastError();
      EXPECT_TRUE(CloseHandle(info.hThread));
      if (wait_first) {
        EXPECT_EQ(i + 1, Finish(info.hProcess)) << "launch " << i;
      } else {
        // The process handle is closed while the child may still run; launches must keep working
        // after that.
        EXPECT_TRUE(CloseHandle(info.hProcess));
      }
    }
    HANDLE side_by_side[3];
    // Three children run at once, with codes 7, 8 and 9.
    for (DWORD i = 0; i < 3; ++i) {
      side_by_side[i] =
          StartHelper(u"exit " + Utf8ToUtf16(std::to_string(i + 7)));
      ASSERT_NE(side_by_side[i], nullptr) << "failed with " << GetLastError();
    }
    for (DWORD i = 0; i < 3; ++i) EXPECT_EQ(i + 7, Finish(side_by_side[i]));
  }
  EXPECT_EQ(handles_before, OpenHandleCountForTesting());
}

// An object that rides on a host descriptor into children, as files do.
class DescriptorObject : public KernelObject {
 public:
  explicit DescriptorObject(int fd) : fd_(fd) {}
  ~DescriptorObject() override { close(fd_); }
  ObjectType type() const override { return ObjectType::kOther; }
  int fd() const { return fd_; }

 private:
  const int fd_;
};

bool ExportDescriptor(KernelObject& object, int* fd, std::string* payload) {
  // Objects that are not DescriptorObject are refused, so they are left out of the child. A
  // carrier passes its descriptor and an empty payload.
  auto* carrier = dynamic_cast<DescriptorObject*>(&object);
  if (!carrier) return false;
  *fd = carrier->fd();
  payload->clear();
  return true;
}

std::shared_ptr<KernelObject> ImportDescriptor(int fd, const std::string&) {
  // The received descriptor is wrapped in a new object that owns it; the payload is ignored.
  return std::make_shared<DescriptorObject>(fd);
}

// The identity of a host file: "<device> <inode>".
std::string FileIdOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return "?";
  // Two descriptors on the same host file give equal strings; the child prints the same two
  // numbers.
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

// The child finds its standard and inherited descriptors where the launch
// put them, whatever the parent has open elsewhere, and nothing else of the
// parent's.
TEST_F(ProcessTest, ChildGetsItsDescriptorsAndNoOthers) {
  // An unrelated descriptor where a staged copy could go, and one far up
  // without close-on-exec.
  constexpr int kBlocker = 1000;
  constexpr int kStray = 2500;
  rlimit limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  const rlimit original = limit;
  // Descriptor 2500 needs a soft limit above 2500, raised at most to the hard limit, or the test
  // is skipped.
  if (limit.rlim_cur <= kStray) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kStray + 1);
    if (limit.rlim_cur <= kStray || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      GTEST_SKIP() << "descriptors up to " << kStray << " are not allowed";
    }
  }
  // Both slots must be free before the test takes them.
  ASSERT_EQ(-1, fcntl(kBlocker, F_GETFD));
  ASSERT_EQ(-1, fcntl(kStray, F_GETFD));
  auto open_file = [&](const char* name) {
    return open((machine_root() + "/" + name).c_str(),
                O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  };
  const int blocker = open_file("blocker");
  const int stray = open_file("stray");
  // The blocker keeps close-on-exec. dup2 gives the stray a copy without it, so the stray stays
  // open across exec unless the launch closes it.
  ASSERT_EQ(kBlocker, dup3(blocker, kBlocker, O_CLOEXEC));
  ASSERT_EQ(kStray, dup2(stray, kStray));
  close(blocker);
  close(stray);
  const int inherited_fd = open_file("inherited");
  const int error_fd = open_file("error");
  // Identities are taken now, because the objects below take over and close these descriptors.
  const std::string inherited_id = FileIdOf(inherited_fd);
  const std::string error_id = FileIdOf(error_fd);
  const std::string blocker_id = FileIdOf(kBlocker);
  const std::string stray_id = FileIdOf(kStray);

  RegisterInheritanceCodec(ObjectType::kOther,
                           {&ExportDescriptor, &ImportDescriptor});
  // Both handles are inheritable, but only `inherited` is in the list; `error` reaches the child
  // only as a standard handle.
  HANDLE inherited = InsertHandle(
      std::make_shared<DescriptorObject>(inherited_fd), 0, HANDLE_FLAG_INHERIT);
  HANDLE error = InsertHandle(std::make_shared<DescriptorObject>(error_fd), 0,
                              HANDLE_FLAG_INHERIT);
  SIZE_T size = 0;
  // A null list only reports the size needed for one attribute.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
  HANDLE handles[] = {inherited};
  ASSERT_TRUE(
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                handles, sizeof(handles), nullptr, nullptr));
  STARTUPINFOEXW startup = {};
  // cb says STARTUPINFOEXW, and EXTENDED_STARTUPINFO_PRESENT below makes the launch read
  // lpAttributeList.
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  // With STARTF_USESTDHANDLES, hStdError becomes the child's descriptor 2; the other two standard
  // handles are null.
  startup.StartupInfo.hStdError = error;
  startup.lpAttributeList = list;
  std::u16string text = QuoteArgument(HelperPath()) + u" fds";
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(CreateProcessW(nullptr, text.data(), nullptr, nullptr, TRUE,
                             EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &startup.StartupInfo, &info));
  CloseHandle(info.hThread);
  EXPECT_EQ(0u, Finish(info.hProcess));
  // The list is deleted only after the launch that used it.
  DeleteProcThreadAttributeList(list);
  // An empty codec removes the registration, so later tests do not export kOther objects.
  RegisterInheritanceCodec(ObjectType::kOther, {});
  CloseHandle(inherited);
  CloseHandle(error);
  close(kBlocker);
  close(kStray);
  // The original limit is put back before the child's report is checked.
  setrlimit(RLIMIT_NOFILE, &original);

  std::map<int, std::string> child_fds;
  std::istringstream lines(Output());
  int fd;
  std::string device;
  std::string inode;
  while (lines >> fd >> device >> inode) child_fds[fd] = device + " " + inode;
  EXPECT_EQ(child_fds[2], error_id);
  // The listed handle is expected at descriptor 3.
  EXPECT_EQ(child_fds[3], inherited_id);
  for (const auto& [child_fd, id] : child_fds) {
    // Neither the blocker nor the stray may appear at any of the child's descriptors.
    EXPECT_NE(id, blocker_id) << "at " << child_fd;
    EXPECT_NE(id, stray_id) << "at " << child_fd;
  }
}

// A child that cannot take its descriptors (none are left) ends before it
// runs, perhaps before the parent could look at it: the launch fails with
// the child's error, never with none or with one left behind by another
// call.
TEST_F(ProcessTest, LaunchWhoseChildRunsOutOfDescriptorsFailsWithThatError) {
  // Whatever a launch opens for good (the arena) is open from now on.
  ASSERT_EQ(0u, Finish(StartHelper(u"exit 0")));
  RegisterInheritanceCodec(ObjectType::kOther,
                           {&ExportDescriptor, &ImportDescriptor});
  HANDLE error_output = InsertHandle(std::make_shared<DescriptorObject>(open(
                                         (machine_root() + "/error").c_str(),
                                         O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
                                     0, HANDLE_FLAG_INHERIT);
  rlimit original;
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &original));
  // dup(0) returns the lowest free descriptor, which is closed again at once.
  const int next_free = dup(0);
  ASSERT_GE(next_free, 0);
  close(next_free);
  rlimit lowered = original;
  // The soft limit is set 16 above that, so filling the table takes only a few dups.
  lowered.rlim_cur = static_cast<rlim_t>(next_free) + 16;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
  std::vector<int> fillers;
  // Every free slot up to the limit is taken.
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  // Room for the launcher's two pipes and nothing else.
  for (int i = 0; i < 4 && !fillers.empty(); ++i) {
    close(fillers.back());
    fillers.pop_back();
  }
  std::u16string text = QuoteArgument(HelperPath()) + u" exit 0";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = error_output;
  PROCESS_INFORMATION info = {};
  // The error is cleared first, so a launch that fails without setting one shows up as
  // ERROR_SUCCESS, not a stale value.
  SetLastError(ERROR_SUCCESS);
  const BOOL launched =
      CreateProcessW(nullptr, text.data(), nullptr, nullptr, FALSE, 0, nullptr,
                     nullptr, &startup, &info);
  // The error is read before the cleanup calls below can overwrite it.
  const DWORD error = GetLastError();
  // Descriptors and the limit are restored before the expectations, so a failure here leaves the
  // rest of the run room to work.
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &original);
  RegisterInheritanceCodec(ObjectType::kOther, {});
  CloseHandle(error_output);
  EXPECT_FALSE(launched);
  EXPECT_EQ(ERROR_TOO_MANY_OPEN_FILES, error);
  // If the launch succeeded anyway, its child is reaped so nothing stays behind.
  if (launched) {
    CloseHandle(info.hThread);
    Finish(info.hProcess);
  }
}

TEST_F(ProcessTest, ListedProcessHandleIsInheritedAtItsValue) {
  // The exit code is above 255, so seeing it in the child proves the child read it through the
  // handle, not from a host status.
  HANDLE target = StartHelper(u"exit 0x10203");
  HANDLE other = StartHelper(u"sleep 20000");
  ASSERT_TRUE(target && other);
  // Both handles are made inheritable, so only the list decides which one reaches the child.
  ASSERT_TRUE(
      SetHandleInformation(target, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  ASSERT_TRUE(
      SetHandleInformation(other, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));

  SIZE_T size = 0;
  // A null list fails with ERROR_INSUFFICIENT_BUFFER and still reports the size.
  EXPECT_FALSE(InitializeProcThreadAttributeList(nullptr, 1, 0, &size));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  std::vector<char> storage(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  ASSERT_TRUE(InitializeProcThreadAttributeList(list, 1, 0, &size));
  HANDLE handles[] = {target};
  ASSERT_TRUE(
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                handles, sizeof(handles), nullptr, nullptr));
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof(startup);
  startup.lpAttributeList = list;
  // The test expects the child to exit with the exit code of the process behind the given handle
  // value. If that value names no handle in the child, it expects 1000 plus the error.
  const auto run = [&](HANDLE value, DWORD flags) {
    std::u16string text =
        QuoteArgument(HelperPath()) + u" handle " +
        Utf8ToUtf16(std::to_string(reinterpret_cast<uintptr_t>(value)));
    PROCESS_INFORMATION info = {};
    EXPECT_TRUE(CreateProcessW(nullptr, text.data(), nullptr, nullptr, TRUE,
                               flags, nullptr, nullptr, &startup.StartupInfo,
                               &info));
    CloseHandle(info.hThread);
    return Finish(info.hProcess);
  };
  EXPECT_EQ(0x10203u, run(target, EXTENDED_STARTUPINFO_PRESENT));
  // A handle outside the list does not reach the child.
  EXPECT_EQ(1000u + ERROR_INVALID_HANDLE,
            run(other, EXTENDED_STARTUPINFO_PRESENT));
  // Without a list every inheritable handle goes.
  EXPECT_EQ(0x10203u, run(target, 0));
  DeleteProcThreadAttributeList(list);
  // The sleeper is still running, so it is terminated before Finish reaps it.
  TerminateProcess(other, 0);
  Finish(other);
  CloseHandle(target);
}

// An unnamed event reaches a child only when it was created inheritable;
// the child's signal is then seen by the parent.
TEST_F(ProcessTest, InheritableUnnamedEventReachesTheChild) {
  // bInheritHandle is TRUE, so the event is inheritable from its creation.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  HANDLE shared = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  HANDLE local = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(shared && local);
  const auto run = [&](HANDLE event) {
    std::u16string text =
        QuoteArgument(HelperPath()) + u" event-set " +
        Utf8ToUtf16(std::to_string(reinterpret_cast<uintptr_t>(event)));
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    EXPECT_TRUE(CreateProcessW(nullptr, text.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, nullptr, &startup, &info));
    CloseHandle(info.hThread);
    return Finish(info.hProcess);
  };
  EXPECT_EQ(0u, run(shared));
  // The child set the shared event, so it reads as signalled from the parent.
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(shared, 0));
  // The local event is not inheritable, so the child finds no handle at that value and the event
  // stays unset.
  EXPECT_EQ(1000u + ERROR_INVALID_HANDLE, run(local));
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(local, 0));
  // Made inheritable after the fact, a process-local event stays behind.
  ASSERT_TRUE(
      SetHandleInformation(local, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  EXPECT_EQ(1000u + ERROR_INVALID_HANDLE, run(local));
  CloseHandle(shared);
  CloseHandle(local);
}

TEST_F(ProcessTest, CurrentProcessPseudoHandle) {
  EXPECT_EQ(GetCurrentProcessId(), GetProcessId(GetCurrentProcess()));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(STILL_ACTIVE, code);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(GetCurrentProcess(), 0));
  // The priority class is only recorded, so even REALTIME needs no host privilege; it is set back
  // to normal afterwards.
  ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS));
  EXPECT_EQ(REALTIME_PRIORITY_CLASS, GetPriorityClass(GetCurrentProcess()));
  ASSERT_TRUE(SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS));
  HANDLE self =
      OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_TRUE(self);
  char16_t buffer[MAX_PATH];
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameW(self, 0, buffer, &size));
  // This process's image name must be the Windows form of the binary that /proc/self/exe points
  // to.
  EXPECT_EQ(
      ToWindowsPath(std::filesystem::read_symlink("/proc/self/exe").string()),
      std::u16string(buffer, size));
  CloseHandle(self);
}

TEST_F(ProcessTest, TerminatingTheCurrentProcessRecordsTheFullCode) {
  // EXPECT_EXIT runs the call in a death-test child process. The host status keeps only the low
  // byte, so 0x1234 shows as 0x34.
  EXPECT_EXIT(TerminateProcess(GetCurrentProcess(), 0x1234),
              ::testing::ExitedWithCode(0x34), "");
}

// ---- Mutexes

TEST_F(ProcessTest, MutexOwnershipAndRecursion) {
  HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Local\\QuiskTestMutex");
  ASSERT_TRUE(mutex);
  EXPECT_EQ(ERROR_SUCCESS, GetLastError());
  // Without a prefix, the name reaches the same mutex as "Local\QuiskTestMutex", so
  // ERROR_ALREADY_EXISTS is set and the second initial owner adds nothing.
  HANDLE same = CreateMutexW(nullptr, TRUE, u"QuiskTestMutex");
  ASSERT_TRUE(same);
  EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(same, 0));  // recursion 2
  // The first create gives a count of 1 and the wait makes 2. Two releases bring it to 0, so the
  // third fails with ERROR_NOT_OWNER; had the second create added ownership, it would have
  // succeeded.
  ASSERT_TRUE(ReleaseMutex(mutex));
  ASSERT_TRUE(ReleaseMutex(same));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(ERROR_NOT_OWNER, GetLastError());

  // Another thread cannot take it while this one owns it.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
  // Static because CreateThread needs a lambda without captures, which converts to a function
  // pointer.
  static HANDLE s_mutex;
  s_mutex = mutex;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        // This thread waits 50 ms and must time out while the main thread owns the mutex. Had it
        // acquired it, it would release it before returning, so the main thread's release still
        // works.
        const DWORD result = WaitForSingleObject(s_mutex, 50);
        return result == WAIT_OBJECT_0 ? (ReleaseMutex(s_mutex), result)
                                       : result;
      },
      nullptr, 0, nullptr);
  ASSERT_TRUE(thread);
  WaitForSingleObject(thread, INFINITE);
  DWORD result = 0;
  // The thread's exit code is the result of its wait.
  GetExitCodeThread(thread, &result);
  EXPECT_EQ(WAIT_TIMEOUT, result);
  CloseHandle(thread);
  ASSERT_TRUE(ReleaseMutex(mutex));

  EXPECT_FALSE(OpenMutexW(SYNCHRONIZE, FALSE, u"NoSuchMutex"));
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError());
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"QuiskTestEvent");
  // The name already belongs to an event, so creating a mutex under it fails with
  // ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CreateMutexW(nullptr, FALSE, u"QuiskTestEvent"));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
  CloseHandle(event);
  CloseHandle(same);
  CloseHandle(mutex);
}

TEST_F(ProcessTest, MutexOfADeadOwnerIsAbandoned) {
  // The test expects "mutex-hold" to take the named mutex and exit 0 while still owning it.
  HANDLE holder = StartHelper(u"mutex-hold Global\\QuiskAbandoned");
  ASSERT_TRUE(holder);
  EXPECT_EQ(0u, Finish(holder));
  // The child's reference died with it, so the name is gone...
  EXPECT_FALSE(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\QuiskAbandoned"));

  // This process now holds a reference of its own, so the name survives the next owner's death.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"Global\\QuiskAbandoned");
  ASSERT_TRUE(mutex);
  holder = StartHelper(u"sleep 200");
  ASSERT_TRUE(holder);
  Finish(holder);
  // ...but while this process holds it, a dying owner abandons it.
  holder = StartHelper(u"mutex-hold Global\\QuiskAbandoned");
  ASSERT_TRUE(holder);
  EXPECT_EQ(0u, Finish(holder));
  // The wait returns WAIT_ABANDONED_0 and makes this thread the owner, which is why the release
  // succeeds. After that the mutex behaves normally again and the next wait returns WAIT_OBJECT_0.
  EXPECT_EQ(WAIT_ABANDONED_0, WaitForSingleObject(mutex, 5000));
  ASSERT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0));
  ASSERT_TRUE(ReleaseMutex(mutex));
  CloseHandle(mutex);
}

}  // namespace
}  // namespace win32

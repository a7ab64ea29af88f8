// Measures the platform stand-in's process launch and wait against the raw
// system in the same run: each repetition starts a trivial child once
// through CreateProcessW + WaitForSingleObject + GetExitCodeProcess +
// CloseHandle and once through posix_spawn + waitpid, alternating, and the
// medians of the single launches are printed with their ratio. Then the same
// process creates and copies a few thousand files on its machine root (what
// an install does before it starts the browser) and measures its launches
// again: a launch should cost the same whatever the process did before.
//
//   process_bench [--reps N] [--files N] [--work DIR] [--child PATH]
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>

#include "tools/bench/bench_util.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"

extern char** environ;

namespace {

using bench::Clock;

using bench::Seconds;

using bench::Median;

// The Windows form of a host path: the host's root is drive Z:.
std::u16string WindowsForm(const std::string& host_path) {
  std::u16string text = u"Z:";
  for (char c : host_path) text.push_back(c == '/' ? u'\\' : char16_t(c));
  return text;
}

double LaunchOurs(const std::u16string& command_line) {
  std::u16string text = command_line;
  win32::STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  win32::PROCESS_INFORMATION info = {};
  const auto start = Clock::now();
  if (!win32::CreateProcessW(nullptr, text.data(), nullptr, nullptr,
                             win32::FALSE, 0, nullptr, nullptr, &startup,
                             &info)) {
    fprintf(stderr, "CreateProcessW failed: %u\n", win32::GetLastError());
    exit(1);
  }
  win32::CloseHandle(info.hThread);
  if (win32::WaitForSingleObject(info.hProcess, win32::INFINITE) !=
      win32::WAIT_OBJECT_0) {
    fprintf(stderr, "wait failed: %u\n", win32::GetLastError());
    exit(1);
  }
  win32::DWORD code = 1;
  win32::GetExitCodeProcess(info.hProcess, &code);
  win32::CloseHandle(info.hProcess);
  const double seconds = Seconds(start);
  if (code != 0) {
    fprintf(stderr, "child exit code %u\n", code);
    exit(1);
  }
  return seconds;
}

double LaunchRaw(const std::string& child) {
  char* argv[] = {const_cast<char*>(child.c_str()), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv, environ) != 0) {
    perror("posix_spawn");
    exit(1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double seconds = Seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "raw child failed\n");
    exit(1);
  }
  return seconds;
}

std::u16string Ascii(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// Creates |count| small files under C:\\bench-files and copies each beside
// itself, through the stand-in; the seconds it took.
double CreateAndCopyFiles(int count) {
  const auto start = Clock::now();
  const std::u16string folder = u"C:\\bench-files";
  win32::CreateDirectoryW(folder.c_str(), nullptr);
  static const char kContents[] = "contents of a small file";
  for (int i = 0; i < count; ++i) {
    const std::u16string name = folder + u"\\f" + Ascii(std::to_string(i));
    win32::HANDLE file = win32::CreateFileW(
        (name + u".txt").c_str(), win32::GENERIC_WRITE, 0, nullptr,
        win32::CREATE_ALWAYS, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == win32::INVALID_HANDLE_VALUE) {
      fprintf(stderr, "CreateFileW failed: %u\n", win32::GetLastError());
      exit(1);
    }
    win32::DWORD written = 0;
    win32::WriteFile(file, kContents, sizeof(kContents), &written, nullptr);
    win32::CloseHandle(file);
    if (!win32::CopyFileW((name + u".txt").c_str(), (name + u".copy").c_str(),
                          win32::FALSE)) {
      fprintf(stderr, "CopyFileW failed: %u\n", win32::GetLastError());
      exit(1);
    }
  }
  return Seconds(start);
}

// Medians of |reps| launches through the stand-in and raw, alternating.
void MeasureLaunches(int reps, const std::u16string& command_line,
                     const std::string& child, double* ours_median,
                     double* raw_median) {
  std::vector<double> ours, raw;
  for (int r = 0; r < reps; ++r) {
    ours.push_back(LaunchOurs(command_line));
    raw.push_back(LaunchRaw(child));
  }
  *ours_median = Median(ours);
  *raw_median = Median(raw);
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 200;
  int files = 3000;
  std::string work = "/tmp/quisk_process_bench." + std::to_string(getpid());
  std::string child = "/bin/true";
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--reps") && i + 1 < argc) reps = atoi(argv[++i]);
    if (!strcmp(argv[i], "--files") && i + 1 < argc) files = atoi(argv[++i]);
    if (!strcmp(argv[i], "--work") && i + 1 < argc) work = argv[++i];
    if (!strcmp(argv[i], "--child") && i + 1 < argc) child = argv[++i];
  }
  mkdir(work.c_str(), 0755);
  const std::string root = work + "/machine";
  setenv("WIN32_MACHINE_ROOT", root.c_str(), 1);
  const std::u16string command_line = u"\"" + WindowsForm(child) + u"\"";

  // Warm both paths (machine root, process table, page cache).
  LaunchOurs(command_line);
  LaunchRaw(child);
  double a = 0;
  double b = 0;
  MeasureLaunches(reps, command_line, child, &a, &b);
  printf("%-34s ours %9.3f ms  raw %9.3f ms  ratio %5.2fx  (%s)\n",
         "launch and wait of a child", a * 1000, b * 1000, a / b,
         "goal under 1.5x");

  const double phase = CreateAndCopyFiles(files);
  double after = 0;
  double raw_after = 0;
  MeasureLaunches(reps, command_line, child, &after, &raw_after);
  printf("%-34s ours %9.3f ms  raw %9.3f ms  ratio %5.2fx  (%s)\n",
         "... after the file-heavy phase", after * 1000, raw_after * 1000,
         after / raw_after, "goal: as before");
  printf("%-34s before %7.3f ms  after %7.3f ms  %5.2fx  (%d files made and "
         "copied in %.2f s)\n",
         "launch before and after the files", a * 1000, after * 1000, after / a,
         files, phase);
  const std::string command = "rm -rf '" + work + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "rm failed\n");
  return 0;
}

// Measures creating and closing a named event through the stand-in against
// a POSIX named semaphore (sem_open, sem_close, sem_unlink) in the same run,
// alternating repetitions, and prints the medians with their ratio.
//
// What is measured must be an object that another process could open: first
// the program starts a copy of itself (through CreateProcessW) that opens an
// event made by exactly the call the loop times and signals it, and it stops
// unless the signal arrives.
//
//   named_event_bench [--reps N] [--count N] [--work DIR]
//   named_event_bench --signal NAME   (the copy that opens and signals)
#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tools/bench/bench_util.h"
#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/synch.h"

namespace {

using bench::Clock;
using bench::Median;
using bench::Seconds;

std::u16string Ascii(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// The call the loop times.
win32::HANDLE CreateNamedEvent(const std::u16string& name) {
  return win32::CreateEventW(nullptr, win32::TRUE, win32::FALSE, name.c_str());
}

// The copy: opens the event by name and signals it.
int Signal(const char* name) {
  win32::HANDLE event = win32::OpenEventW(win32::EVENT_MODIFY_STATE,
                                          win32::FALSE, Ascii(name).c_str());
  if (!event || !win32::SetEvent(event)) return 1;
  win32::CloseHandle(event);
  return 0;
}

// Whether another process opens and signals an event that this one made
// with CreateNamedEvent.
bool VisibleToAnotherProcess(const std::u16string& name) {
  win32::HANDLE event = CreateNamedEvent(name);
  if (!event) return false;
  char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length <= 0) return false;
  std::u16string command_line = u"\"Z:";
  for (ssize_t i = 0; i < length; ++i) {
    command_line.push_back(self[i] == '/' ? u'\\' : char16_t(self[i]));
  }
  command_line += u"\" --signal " + name;
  win32::STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  win32::PROCESS_INFORMATION info = {};
  if (!win32::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr,
                             win32::FALSE, 0, nullptr, nullptr, &startup,
                             &info)) {
    win32::CloseHandle(event);
    return false;
  }
  const bool signalled =
      win32::WaitForSingleObject(event, 20000) == win32::WAIT_OBJECT_0;
  win32::WaitForSingleObject(info.hProcess, 20000);
  win32::CloseHandle(info.hThread);
  win32::CloseHandle(info.hProcess);
  win32::CloseHandle(event);
  return signalled;
}

double TimeOurs(const std::u16string& name, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    win32::HANDLE event = CreateNamedEvent(name);
    if (!event) {
      fprintf(stderr, "CreateEventW failed: %u\n", win32::GetLastError());
      exit(1);
    }
    win32::CloseHandle(event);
  }
  return Seconds(start) / count;
}

double TimeSemaphore(const std::string& name, int count) {
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    sem_t* semaphore = sem_open(name.c_str(), O_CREAT, 0600, 0);
    if (semaphore == SEM_FAILED) {
      perror("sem_open");
      exit(1);
    }
    sem_close(semaphore);
    sem_unlink(name.c_str());
  }
  return Seconds(start) / count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && !strcmp(argv[1], "--signal")) return Signal(argv[2]);
  int reps = 21;
  int count = 20000;
  std::string work = "/tmp/quisk_named_event_bench." + std::to_string(getpid());
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--reps") && i + 1 < argc) reps = atoi(argv[++i]);
    if (!strcmp(argv[i], "--count") && i + 1 < argc) count = atoi(argv[++i]);
    if (!strcmp(argv[i], "--work") && i + 1 < argc) work = argv[++i];
  }
  mkdir(work.c_str(), 0755);
  const std::string root = work + "/machine";
  setenv("WIN32_MACHINE_ROOT", root.c_str(), 1);
  const std::string suffix = std::to_string(getpid());
  const std::u16string name = Ascii("Local\\bench-event-" + suffix);
  const std::string semaphore = "/quisk-bench-" + suffix;

  const bool visible =
      VisibleToAnotherProcess(Ascii("Local\\bench-visible-" + suffix));
  printf("%-34s %s\n", "named event seen by another process",
         visible ? "yes" : "NO");
  if (!visible) return 1;

  TimeOurs(name, count / 10);
  TimeSemaphore(semaphore, count / 10);
  std::vector<double> ours, raw;
  for (int r = 0; r < reps; ++r) {
    ours.push_back(TimeOurs(name, count));
    raw.push_back(TimeSemaphore(semaphore, count));
  }
  const double a = Median(ours);
  const double b = Median(raw);
  printf("%-34s ours %9.3f us  sem %9.3f us  ratio %7.4fx  (%.0f per s)\n",
         "create and close a named event", a * 1e6, b * 1e6, a / b, 1 / a);
  const std::string command = "rm -rf '" + work + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "rm failed\n");
  return 0;
}

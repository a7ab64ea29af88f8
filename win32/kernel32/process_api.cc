/*
 * Implements process handles and the process calls built on them. A ProcessObject follows one
 * process through its process_table record and, while that process runs, a pidfd whose readability
 * marks its end. For this process's own children, waitid on the pidfd reaps the child and records
 * its host exit code under ReapLock. A child whose last object goes away first is parked in
 * UnreapedChildren and swept when the next child object is made. A child that starts held waits on
 * a pipe: Resume writes any pending start record into it, then closes it. The public calls look up
 * the handle, check access and delegate to the object.
 */
#include "win32/kernel32/process_api.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <sys/wait.h>

#include "win32/advapi32/access_token.h"
#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/pipe_write.h"
#include "win32/kernel32/thread_suspension.h"
#include "win32/kernel32/threads.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/handle_inheritance.h"
#include "win32/machine/handle_table.h"
#include "win32/machine/kernel_objects.h"
#include "win32/machine/process_object.h"
#include "win32/machine/text.h"
#include "win32/machine/token.h"

#ifndef P_PIDFD
// waitid's id type for a pidfd, for headers that lack it.
#define P_PIDFD 3
#endif

namespace win32 {

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Calls the system directly; the result is -1 with errno set on failure.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// Signalling through the pidfd reaches the very process it was opened for, even if its pid has
// since been reused.
int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(
      syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

DWORD ExitCodeOfSignal(int signal) {
  switch (signal) {
  case SIGTRAP:
    return 0x80000003;  // a breakpoint
  case SIGSEGV:
  case SIGBUS:
    return 0xC0000005;  // an access violation
  case SIGILL:
    return 0xC000001D;  // an illegal instruction
  case SIGFPE:
    return 0xC0000094;  // an integer division by zero
  case SIGABRT:
    return 3;  // what abort() exits with
  default:
    return 1;
  }
}

// A normal exit gives the low byte the process passed to exit. A fatal signal is mapped through
// ExitCodeOfSignal, and any other status gives 1.
DWORD ExitCodeOfWaitStatus(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return ExitCodeOfSignal(WTERMSIG(status));
  return 1;
}

// The fields of a process's stat file from field 3 (the state) on, as
// text; empty when the process is gone.
std::vector<std::string> StatFields(int32_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  FILE* file = fopen(path, "re");
  if (!file) return {};
  char buffer[2048];
  // A single read of at most 2047 bytes, terminated by hand.
  const size_t length = fread(buffer, 1, sizeof(buffer) - 1, file);
  fclose(file);
  buffer[length] = '\0';
  // The command name may hold blanks and parentheses: skip past the last
  // ')'.
  const char* p = strrchr(buffer, ')');
  if (!p) return {};
  // Three placeholders make each index equal to the field's number counted from 1, so fields[3] is
  // the state.
  std::vector<std::string> fields = {"", "", ""};  // fields 0 to 2
  for (++p; *p;) {
    while (*p == ' ' || *p == '\n') ++p;
    const char* end = p;
    while (*end && *end != ' ' && *end != '\n') ++end;
    // Runs of blanks produce no empty fields.
    if (end != p) fields.emplace_back(p, end);
    p = end;
  }
  return fields;
}

// The wait status of a zombie that is not ours to reap, or -1.
int ZombieWaitStatus(int32_t pid) {
  const std::vector<std::string> fields = StatFields(pid);
  // Needs state "Z" and an entry at index 52, which is read as the wait status; otherwise -1.
  if (fields.size() <= 52 || fields[3] != "Z") return -1;
  return atoi(fields[52].c_str());
}

// Reaping and recording a child's host status happen under one lock, so
// two objects for one child never both miss the code.
std::mutex& ReapLock() {
  // Allocated and never deleted, so objects destroyed at exit can still lock it.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Children whose handles were all closed before they ended; reaped later.
struct Unreaped {
  // Kept alive so the exit code can still be written once the child is reaped.
  std::shared_ptr<process_table::RecordRef> record;
  int pidfd;
};
std::vector<Unreaped>& UnreapedChildren() {
  static std::vector<Unreaped>* children = new std::vector<Unreaped>;
  return *children;
}

// Reaps the child behind |pidfd| if it has ended and records its host code
// unless a code is recorded already. Requires ReapLock. True when reaped.
bool ReapLocked(int pidfd, process_table::RecordRef& record) {
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  // WNOHANG makes this a poll. A child that has not ended leaves si_pid 0, and one that another
  // object of ours has already reaped makes waitid fail; both count as not reaped.
  if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
             WEXITED | WNOHANG) != 0 ||
      info.si_pid == 0) {
    return false;
  }
  // Stays 1 for any child code other than an exit, a kill or a core dump.
  DWORD code = 1;
  if (info.si_code == CLD_EXITED) {
    code = static_cast<DWORD>(info.si_status);
  } else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) {
    code = ExitCodeOfSignal(info.si_status);
  }
  record.RecordExit(code);
  return true;
}

// Only reaped entries are erased, and the index moves on only when nothing was erased, so no entry
// is skipped.
void ReapFinishedChildren() {
  std::lock_guard<std::mutex> guard(ReapLock());
  auto& children = UnreapedChildren();
  for (size_t i = 0; i < children.size();) {
    if (ReapLocked(children[i].pidfd, *children[i].record)) {
      close(children[i].pidfd);
      children.erase(children.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
}

// Holds one object for this process and rebuilds it whenever the current record is a different
// one. It has no pidfd and is marked current, so it never counts as ended.
std::shared_ptr<KernelObject> CurrentProcessObject() {
  static std::mutex* lock = new std::mutex;
  static std::shared_ptr<ProcessObject>* current =
      new std::shared_ptr<ProcessObject>;
  std::shared_ptr<process_table::RecordRef> record =
      process_table::CurrentRecord();
  if (!record) return nullptr;
  std::lock_guard<std::mutex> guard(*lock);
  if (!*current || &(*current)->record() != record.get()) {
    *current = std::make_shared<ProcessObject>(record, -1, false, true);
  }
  return *current;
}

// Registered during static initialisation, before any handle lookup can need it.
[[maybe_unused]] const bool g_provider_set = [] {
  SetCurrentProcessObjectProvider(&CurrentProcessObject);
  return true;
}();

// The main thread of a child: signalled when its process ends.
class ChildThreadObject : public WaitableObject {
 public:
  // Stands for a child's main thread through the child's process. Its type is kOther, so
  // thread-typed lookups do not match it; ResumeThread and ProcessOfChildThread find it by
  // dynamic_cast instead.
  explicit ChildThreadObject(std::shared_ptr<ProcessObject> process)
      : process_(std::move(process)) {}
  ObjectType type() const override { return ObjectType::kOther; }
  bool IsSignaledLocked(DWORD) override { return process_->HasEnded(); }
  int WaitDescriptor() const override { return process_->WaitDescriptor(); }
  ProcessObject& process() const { return *process_; }

 private:
  std::shared_ptr<ProcessObject> process_;
};

// The summary of a token handle of the security layer.
bool SummaryOfTokenHandle(HANDLE token, process_table::TokenSummary* summary) {
  TokenSettings settings;
  if (!GetTokenSettings(token, &settings)) return false;
  *summary = process_table::SummaryOfSettings(settings);
  return true;
}

TokenSummaryResolver& Resolver() {
  // Replaceable through SetTokenSummaryResolver; starts as the security layer's reader.
  static TokenSummaryResolver resolver = &SummaryOfTokenHandle;
  return resolver;
}

// Splits a 64-bit value into the two halves of a FILETIME; a null target is ignored.
void SetFileTime(FILETIME* time, uint64_t value) {
  if (!time) return;
  time->dwLowDateTime = static_cast<DWORD>(value);
  time->dwHighDateTime = static_cast<DWORD>(value >> 32);
}

// Kernel and user time (clock ticks) of a running process.
bool CpuTicks(int32_t pid, uint64_t* kernel, uint64_t* user) {
  const std::vector<std::string> fields = StatFields(pid);
  // User time is index 14 and kernel time is index 15, both in clock ticks.
  if (fields.size() <= 15) return false;
  *user = strtoull(fields[14].c_str(), nullptr, 10);
  *kernel = strtoull(fields[15].c_str(), nullptr, 10);
  return true;
}

// Process handles cross into children: the child opens the same record.
bool ExportProcess(KernelObject& object, int* fd, std::string* payload) {
  auto& process = static_cast<ProcessObject&>(object);
  // This process's own object is never exported.
  if (process.is_current()) return false;
  *fd = -1;
  *payload = std::to_string(process.pid());
  return true;
}

std::shared_ptr<KernelObject> ImportProcess(int fd,
                                            const std::string& payload) {
  // Export never sends a descriptor, but one that arrives is closed anyway.
  if (fd >= 0) close(fd);
  const DWORD pid = static_cast<DWORD>(strtoul(payload.c_str(), nullptr, 10));
  std::unique_ptr<process_table::RecordRef> record =
      process_table::OpenRecord(pid);
  if (!record) return nullptr;
  const bool alive = record->Read().alive;
  // No pidfd for a process that has already ended, so HasEnded is true at once. An imported object
  // is never marked a child, so it never reaps.
  const int pidfd =
      alive ? static_cast<int>(syscall(SYS_pidfd_open, record->pid(), 0)) : -1;
  return std::make_shared<ProcessObject>(std::move(record), pidfd, false,
                                         false);
}

[[maybe_unused]] const bool g_process_codec = [] {
  RegisterInheritanceCodec(ObjectType::kProcess,
                           {&ExportProcess, &ImportProcess});
  return true;
}();

}  // namespace

// ---- ProcessObject

ProcessObject::ProcessObject(std::shared_ptr<process_table::RecordRef> record,
                             int pidfd, bool is_child, bool is_current)
    : record_(std::move(record)), pidfd_(pidfd), is_child_(is_child),
      is_current_(is_current) {}

// A resume pipe still open means the child was never let go, so it is killed rather than left to
// start on its own. A child is then reaped if it can be; otherwise its pidfd is parked for the
// next sweep instead of being closed.
ProcessObject::~ProcessObject() {
  if (resume_fd_ >= 0) {
    // Never resumed: the child must not run on unattended.
    if (pidfd_ >= 0) PidfdSendSignal(pidfd_, SIGKILL);
    close(resume_fd_);
  }
  if (pidfd_ < 0) return;
  if (is_child_) {
    std::lock_guard<std::mutex> guard(ReapLock());
    if (!ReapLocked(pidfd_, *record_)) {
      // Still running (or reaped by another object of ours): keep it until
      // it can be reaped.
      UnreapedChildren().push_back(Unreaped{record_, pidfd_});
      return;
    }
  }
  close(pidfd_);
}

// A pidfd polls readable once its process has ended. No pidfd means the object was made for a
// process already gone.
bool ProcessObject::HasEnded() const {
  if (is_current_) return false;
  if (pidfd_ < 0) return true;
  pollfd p{pidfd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool ProcessObject::IsSignaledLocked(DWORD) { return HasEnded(); }

// The current process gives no descriptor to wait on.
int ProcessObject::WaitDescriptor() const { return is_current_ ? -1 : pidfd_; }

const void* ProcessObject::Identity() const { return record_->identity(); }

// Tries sources in turn: a code already recorded, then reaping our own child, then a zombie's
// status read through /proc, and finally 1. Because a recorded code is kept, TerminateProcess(h,
// 42) reports 42 even though the child is reaped after SIGKILL, which alone would give 1.
DWORD ProcessObject::ExitCode() {
  if (!HasEnded()) return STILL_ACTIVE;
  process_table::ProcessInfo info = record_->Read();
  if (info.exit_recorded) return info.exit_code;
  {
    std::lock_guard<std::mutex> guard(ReapLock());
    if (is_child_ && pidfd_ >= 0) ReapLocked(pidfd_, *record_);
  }
  info = record_->Read();
  if (info.exit_recorded) return info.exit_code;
  const int status = ZombieWaitStatus(record_->pid());
  record_->RecordExit(status >= 0 ? ExitCodeOfWaitStatus(status) : 1);
  return record_->Read().exit_code;
}

// Fails with ERROR_ACCESS_DENIED once the process has ended. The code is recorded before the kill
// so that it, and not the signal's code, is kept.
bool ProcessObject::Terminate(DWORD code) {
  if (HasEnded()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  record_->RecordExit(code);
  if (pidfd_ >= 0) PidfdSendSignal(pidfd_, SIGKILL);
  return true;
}

void ProcessObject::SetResumeDescriptor(int fd) {
  std::lock_guard<std::mutex> guard(resume_lock_);
  resume_fd_ = fd;
}

// Returns 0 when the child is not held (never held, or already resumed), 1 when this call lets it
// go, and -1 with the last error set. resume_lock_ keeps this call apart from UpdateStartRecord.
int ProcessObject::Resume() {
  std::lock_guard<std::mutex> guard(resume_lock_);
  if (resume_fd_ < 0) return 0;
  // A child that ended while it was held (terminated, killed) has no thread
  // left to start.
  if (HasEnded()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  if (!start_record_.empty()) {
    // The child reads the record from the pipe when it starts, so it must
    // fit the pipe whole: never block on it, and never let it run with a
    // record cut short.
    const std::string bytes = start_record::Encode(start_record_);
    // The pipe is grown to hold the whole record; F_SETPIPE_SZ returns the capacity it actually
    // set, or -1. For example, a 100000-byte record in a 65536-byte pipe asks for at least 100000.
    int capacity = fcntl(resume_fd_, F_GETPIPE_SZ);
    if (capacity >= 0 && static_cast<size_t>(capacity) < bytes.size()) {
      capacity =
          fcntl(resume_fd_, F_SETPIPE_SZ, static_cast<int>(bytes.size()));
    }
    // Non-blocking, so a pipe that somehow takes only part makes the write fail with EAGAIN
    // instead of hanging this thread.
    const int flags = capacity < 0 ? -1 : fcntl(resume_fd_, F_GETFL);
    if (capacity < 0 || flags < 0 ||
        fcntl(resume_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
      // Nothing was written: the child stays held with its record.
      SetLastError(ErrorFromErrno(errno));
      return -1;
    }
    if (static_cast<size_t>(capacity) < bytes.size()) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return -1;
    }
    // Cleared before the write, so a failed write is never retried with the same record.
    start_record_ = start_record::Record();
    const int error = WriteWithoutPipeSignal(resume_fd_, bytes);
    if (error != 0) {
      // EPIPE means the reader is gone, so there is no child left to stop.
      if (error != EPIPE) {
        // Part of the record is in the pipe and cannot be taken back: the
        // child must not run without the rest of what it was given.
        if (pidfd_ >= 0) PidfdSendSignal(pidfd_, SIGKILL);
      }
      // The child is gone (or going): later calls find it ended.
      SetLastError(error == EPIPE ? ERROR_ACCESS_DENIED
                                  : ErrorFromErrno(error));
      return -1;
    }
  }
  // Closing the pipe's writing end is the go-ahead.
  close(resume_fd_);
  resume_fd_ = -1;
  return 1;
}

bool ProcessObject::UpdateStartRecord(
    const std::function<bool(start_record::Record&)>& body) {
  std::lock_guard<std::mutex> guard(resume_lock_);
  // Changes are allowed only while the child is still held and alive, and they run under
  // resume_lock_, so Resume never sends a record halfway through an update.
  if (resume_fd_ < 0 || HasEnded()) return false;
  return body(start_record_);
}

std::shared_ptr<ProcessObject> LookupProcess(HANDLE process, DWORD access) {
  std::shared_ptr<KernelObject> object =
      LookupHandleOfType(process, ObjectType::kProcess);
  if (!object) return nullptr;
  // An access of 0 skips the check, and the current process's handle always passes. Otherwise the
  // handle needs at least one of the requested bits.
  if (access && !object->IsCurrentProcess() &&
      !(HandleAccess(process) & access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return std::static_pointer_cast<ProcessObject>(object);
}

std::shared_ptr<ProcessObject>
MakeChildProcessObject(std::unique_ptr<process_table::RecordRef> record,
                       int pidfd) {
  // Every new child object first sweeps the parked ones, so ended children do not stay unreaped.
  ReapFinishedChildren();
  return std::make_shared<ProcessObject>(std::move(record), pidfd, true, false);
}

HANDLE InsertChildThreadHandle(std::shared_ptr<ProcessObject> process) {
  return InsertHandle(std::make_shared<ChildThreadObject>(std::move(process)),
                      THREAD_ALL_ACCESS);
}

std::shared_ptr<ProcessObject> ProcessOfChildThread(HANDLE thread) {
  std::shared_ptr<KernelObject> object = LookupHandle(thread);
  auto* child = dynamic_cast<ChildThreadObject*>(object.get());
  if (!child) return nullptr;
  // Aliasing constructor: the returned pointer keeps the thread object alive while pointing at its
  // process.
  return std::shared_ptr<ProcessObject>(object, &child->process());
}

// ---- Calls

void SetTokenSummaryResolver(TokenSummaryResolver resolver) {
  // Passing null restores the default resolver.
  Resolver() = resolver ? resolver : &SummaryOfTokenHandle;
}

bool ResolveTokenSummary(HANDLE token, process_table::TokenSummary* summary) {
  TokenSummaryResolver resolver = Resolver();
  if (!resolver || !resolver(token, summary)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

BOOL GetProcessTokenSummary(HANDLE process,
                            process_table::TokenSummary* summary) {
  std::shared_ptr<ProcessObject> object = LookupProcess(process, 0);
  if (!object) return FALSE;
  // The handle is checked before the output pointer, so a bad handle's error wins.
  if (!summary) return Fail(ERROR_INVALID_PARAMETER);
  *summary = object->record().Read().token;
  return TRUE;
}

// Tries threads of this process suspended here first, then a child's main thread, whose previous
// count is the 0 or 1 that Resume returns. A running thread of this process gives 0; any other
// handle gives -1 with ERROR_INVALID_HANDLE.
DWORD ResumeThread(HANDLE thread) {
  DWORD previous = 0;
  if (ResumeSuspendedThread(thread, &previous)) return previous;
  std::shared_ptr<KernelObject> object = LookupHandle(thread);
  auto* child = dynamic_cast<ChildThreadObject*>(object.get());
  if (!child) {
    // A thread of this process that is not suspended.
    if (object && object->type() == ObjectType::kThread) return 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  const int resumed = child->process().Resume();
  return resumed < 0 ? static_cast<DWORD>(-1) : static_cast<DWORD>(resumed);
}

HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD pid) {
  // An injected failure keyed by the pid as text takes precedence over any real lookup.
  if (DWORD error =
          fault::Check("OpenProcess", Utf8ToUtf16(std::to_string(pid)))) {
    SetLastError(error);
    return nullptr;
  }
  std::unique_ptr<process_table::RecordRef> record =
      process_table::OpenRecord(pid);
  if (!record) return nullptr;
  const process_table::ProcessInfo info = record->Read();
  // An elevated target opened from an unelevated caller is refused outright if any bit beyond
  // these two is asked for.
  constexpr DWORD kAlwaysGranted =
      SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
  if (info.token.elevated && !IsCurrentProcessElevated() &&
      (desired_access & ~kAlwaysGranted)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Opening oneself shares the cached current object. Any other process gets a new object that
  // reaps only if its recorded parent is this process.
  const bool is_self = pid == GetCurrentProcessId();
  const int pidfd = is_self || !info.alive
                        ? -1
                        : PidfdOpen(static_cast<pid_t>(record->pid()));
  std::shared_ptr<ProcessObject> object;
  if (is_self) {
    object = std::static_pointer_cast<ProcessObject>(CurrentProcessObject());
  } else {
    object = std::make_shared<ProcessObject>(
        std::move(record), pidfd, info.parent_pid == GetCurrentProcessId(),
        false);
  }
  if (!object) return nullptr;
  HANDLE handle = InsertHandle(std::move(object), desired_access,
                               inherit_handle ? HANDLE_FLAG_INHERIT : 0);
  SetLastError(ERROR_SUCCESS);
  return handle;
}

void GetStartupInfoW(STARTUPINFOW* info) {
  // Read once: the launch's answer does not change.
  struct Parsed {
    DWORD flags = 0;
    WORD show = 0;
    bool has_desktop = false;
    std::u16string desktop;
  };
  // The variable reads as "flags;show[;desktop]", with decimal numbers. For example, "1;5" gives
  // flags 1, show 5 and no desktop.
  static const Parsed* parsed = [] {
    auto* result = new Parsed;
    const char* text = getenv(kStartupInfoVariable);
    if (!text) return result;
    char* end = nullptr;
    result->flags = static_cast<DWORD>(strtoul(text, &end, 10));
    if (*end != ';') return result;
    result->show = static_cast<WORD>(strtoul(end + 1, &end, 10));
    if (*end == ';') {
      result->has_desktop = true;
      result->desktop = Utf8ToUtf16(end + 1);
    }
    return result;
  }();
  std::memset(info, 0, sizeof(*info));
  info->cb = sizeof(*info);
  info->dwFlags = parsed->flags;
  info->wShowWindow = parsed->show;
  info->lpDesktop = nullptr;
  if (parsed->has_desktop) {
    // Points into the static parse, so it stays valid for the life of the process.
    info->lpDesktop = const_cast<char16_t*>(parsed->desktop.c_str());
  }
}

DWORD GetProcessId(HANDLE process) {
  std::shared_ptr<ProcessObject> object = LookupProcess(process, 0);
  return object ? object->pid() : 0;
}

int HostPidOfProcess(HANDLE process) {
  std::shared_ptr<ProcessObject> object = LookupProcess(process, 0);
  return object ? object->record().pid() : 0;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  // Either query right is enough.
  std::shared_ptr<ProcessObject> object = LookupProcess(
      process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!object) return FALSE;
  if (!exit_code) return Fail(ERROR_INVALID_PARAMETER);
  *exit_code = object->ExitCode();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  std::shared_ptr<ProcessObject> object =
      LookupProcess(process, PROCESS_TERMINATE);
  if (!object) return FALSE;
  // Ending oneself goes through ExitProcess and does not return.
  if (object->is_current()) ExitProcess(exit_code);
  if (DWORD error = fault::Check("TerminateProcess",
                                 Utf8ToUtf16(std::to_string(object->pid())))) {
    return Fail(error);
  }
  return object->Terminate(exit_code) ? TRUE : FALSE;
}

void ExitProcess(UINT exit_code) {
  process_table::RecordCurrentProcessExit(exit_code);
  fflush(nullptr);
  // The host keeps only the low byte: code 0xC0000005 exits as 5. That is why the full code is
  // recorded first.
  _exit(static_cast<int>(exit_code & 0xFF));
}

BOOL GetProcessTimes(HANDLE process, FILETIME* creation_time,
                     FILETIME* exit_time, FILETIME* kernel_time,
                     FILETIME* user_time) {
  std::shared_ptr<ProcessObject> object = LookupProcess(
      process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!object) return FALSE;
  if (!creation_time || !exit_time || !kernel_time || !user_time) {
    return Fail(ERROR_NOACCESS);
  }
  // An ended process reports no CPU time, because its stat file is no longer read.
  const bool ended = object->HasEnded();
  if (ended) object->ExitCode();  // records the exit time if still unknown
  const process_table::ProcessInfo info = object->record().Read();
  SetFileTime(creation_time, info.creation_time);
  SetFileTime(exit_time, ended ? info.exit_time : 0);
  uint64_t kernel = 0;
  uint64_t user = 0;
  if (!ended) CpuTicks(object->record().pid(), &kernel, &user);
  static const long ticks = sysconf(_SC_CLK_TCK);
  // FILETIME counts 100 ns units: at 100 ticks a second, each tick is 100000 units. If sysconf
  // fails, 100 is assumed.
  const uint64_t per_tick = 10000000ULL / (ticks > 0 ? ticks : 100);
  SetFileTime(kernel_time, kernel * per_tick);
  SetFileTime(user_time, user * per_tick);
  return TRUE;
}

BOOL QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR buffer,
                                DWORD* size) {
  std::shared_ptr<ProcessObject> object = LookupProcess(
      process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
  if (!object) return FALSE;
  if (!size || !buffer || (flags & ~PROCESS_NAME_NATIVE)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const std::u16string path = object->record().Read().image_path;
  // On entry *size counts characters including the terminator, and on success it excludes it. A
  // 10-character path needs *size of at least 11 and leaves 10. A buffer too small leaves *size
  // unchanged.
  if (path.size() + 1 > *size) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  *size = static_cast<DWORD>(path.size());
  return TRUE;
}

DWORD GetPriorityClass(HANDLE process) {
  std::shared_ptr<ProcessObject> object = LookupProcess(
      process, PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION);
  return object ? object->priority_class : 0;
}

BOOL SetPriorityClass(HANDLE process, DWORD priority_class) {
  std::shared_ptr<ProcessObject> object =
      LookupProcess(process, PROCESS_SET_INFORMATION);
  if (!object) return FALSE;
  // The class is only stored on this object; nothing is passed to the host scheduler.
  switch (priority_class) {
  case NORMAL_PRIORITY_CLASS:
  case IDLE_PRIORITY_CLASS:
  case HIGH_PRIORITY_CLASS:
  case REALTIME_PRIORITY_CLASS:
  case BELOW_NORMAL_PRIORITY_CLASS:
  case ABOVE_NORMAL_PRIORITY_CLASS:
    object->priority_class = priority_class;
    return TRUE;
  default:
    return Fail(ERROR_INVALID_PARAMETER);
  }
}

}  // namespace win32

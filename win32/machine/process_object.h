// The kernel object behind a process handle, shared by the process calls,
// jobs and the shell's launch. Not for code above the stand-in.
#ifndef WIN32_MACHINE_PROCESS_OBJECT_H_
#define WIN32_MACHINE_PROCESS_OBJECT_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "win32/kernel32/synch.h"
#include "win32/machine/process_table.h"
#include "win32/machine/start_record.h"
#include "win32/types.h"

namespace win32 {

class ProcessObject : public WaitableObject {
 public:
  // |pidfd| (owned; -1 when the process had already ended) watches the
  // host process; |is_child| says whether this process may reap it.
  ProcessObject(std::shared_ptr<process_table::RecordRef> record, int pidfd,
                bool is_child, bool is_current);
  ~ProcessObject() override;

  ObjectType type() const override { return ObjectType::kProcess; }
  bool IsCurrentProcess() const override { return is_current_; }
  bool IsSignaledLocked(DWORD thread_id) override;
  // The pidfd: readable once the host process has ended.
  int WaitDescriptor() const override;
  const void* Identity() const override;

  DWORD pid() const { return static_cast<DWORD>(record_->pid()); }
  process_table::RecordRef& record() const { return *record_; }
  bool is_current() const { return is_current_; }

  // Whether the host process has ended.
  bool HasEnded() const;
  // STILL_ACTIVE while it runs; else the recorded or host exit code.
  DWORD ExitCode();
  // Records |code| and kills the process. False with ERROR_ACCESS_DENIED
  // when it has already ended.
  bool Terminate(DWORD code);

  // While suspended, the child waits for this descriptor's other end.
  void SetResumeDescriptor(int fd);
  // Lets a suspended child run, handing it what its start record holds: 1
  // when it did, 0 when the child was not suspended, -1 with the last error
  // set when it cannot (ERROR_ACCESS_DENIED for a child that has ended; the
  // record does not fit the pipe: the child stays held).
  int Resume();

  // Runs |body| on the record of what the child is given when it is resumed
  // (start_record.h), under the object's lock, and returns its result.
  // False with nothing run when the child is not waiting to be resumed
  // (or has ended while it waited).
  bool
  UpdateStartRecord(const std::function<bool(start_record::Record&)>& body);

  DWORD priority_class = 0x20;  // NORMAL_PRIORITY_CLASS

 private:
  std::shared_ptr<process_table::RecordRef> record_;
  int pidfd_;
  const bool is_child_;
  const bool is_current_;
  std::mutex resume_lock_;
  int resume_fd_ = -1;
  start_record::Record start_record_;  // Guarded by resume_lock_.
};

// The process object behind |process| when the handle grants any of
// |access| (0: no check). Null with ERROR_INVALID_HANDLE or
// ERROR_ACCESS_DENIED.
std::shared_ptr<ProcessObject> LookupProcess(HANDLE process, DWORD access);

// The object of a new child of this process.
std::shared_ptr<ProcessObject>
MakeChildProcessObject(std::unique_ptr<process_table::RecordRef> record,
                       int pidfd);

// The main thread of a new child: waitable until the process ends, and
// what ResumeThread starts.
HANDLE InsertChildThreadHandle(std::shared_ptr<ProcessObject> process);

// The process whose main thread |thread| is, for a thread handle that
// InsertChildThreadHandle gave; null for any other handle.
std::shared_ptr<ProcessObject> ProcessOfChildThread(HANDLE thread);

// CreateProcessW with the given token for the child; the process handle
// (PROCESS_ALL_ACCESS) and its id in |*process| and |*pid| (the thread
// handle is closed).
BOOL LaunchWithToken(const process_table::TokenSummary& token,
                     std::u16string_view command_line,
                     LPCWSTR current_directory, HANDLE* process, DWORD* pid);

// Jobs: 0 when a child started with |creation_flags| may be created as
// far as the current process's job is concerned, else the error
// (ERROR_ACCESS_DENIED for a breakaway the job does not allow).
DWORD CheckJobForNewChild(DWORD creation_flags);
// Puts a new child into the current process's job unless it broke away.
void AddChildToCurrentJob(const std::shared_ptr<ProcessObject>& child,
                          DWORD creation_flags);

// Asks the token resolver what |token| stands for; false with
// ERROR_INVALID_HANDLE when nobody knows.
bool ResolveTokenSummary(HANDLE token, process_table::TokenSummary* summary);

}  // namespace win32

#endif  // WIN32_MACHINE_PROCESS_OBJECT_H_

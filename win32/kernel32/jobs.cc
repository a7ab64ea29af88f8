/*
 * Implements job objects over the handle table. Each JobObject keeps its limits, its members and a
 * weakly held completion port behind one mutex. AssignProcessToJobObject and the child-creation
 * hook add members through Add, which refuses duplicates, enforces the active-process limit and
 * posts a new-process packet. A detached thread, started when a port is associated, polls members
 * and posts their exits. The job that the current process joined is kept in a weak global, which
 * the hooks consult when the process starts a child.
 */
#include "win32/kernel32/jobs.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "win32/errors.h"
#include "win32/machine/handle_table.h"
#include "win32/kernel32/io_completion_internal.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/machine/process_object.h"

namespace win32 {

namespace {

class JobObject : public KernelObject {
 public:
  // With kill on job close, members end with code 0 when the last shared_ptr goes. That is after
  // the handle closes, or at the end of a watcher round that was holding the job at that moment.
  ~JobObject() override {
    if (limits_.BasicLimitInformation.LimitFlags &
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) {
      Terminate(0);
    }
  }
  ObjectType type() const override { return ObjectType::kOther; }

  // Members that still run (ended ones are dropped).
  std::vector<std::shared_ptr<ProcessObject>> Running() {
    // Takes lock_ itself, so callers must not hold it; std::mutex is not recursive.
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::shared_ptr<ProcessObject>> running;
    for (const auto& member : members_) {
      // The current process is always counted as running, and HasEnded is asked only about other
      // members.
      if (member->is_current() || !member->HasEnded()) {
        running.push_back(member);
      }
    }
    return running;
  }

  // Returns 0 or an error code for the caller to set. The running list is built before lock_ is
  // taken, so it can be slightly stale by the time the limit is checked.
  DWORD Add(const std::shared_ptr<ProcessObject>& process) {
    std::vector<std::shared_ptr<ProcessObject>> running = Running();
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& member : members_) {
      // Duplicates are matched by Identity, not by pointer. Ended members stay in members_, so a
      // process that ever joined is refused again.
      if (member->Identity() == process->Identity()) return ERROR_ACCESS_DENIED;
    }
    const auto& basic = limits_.BasicLimitInformation;
    // The limit counts only running members: with ActiveProcessLimit 2 and one of two members
    // ended, a third member joins.
    if ((basic.LimitFlags & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) &&
        running.size() >= basic.ActiveProcessLimit) {
      return ERROR_NOT_ENOUGH_QUOTA;
    }
    members_.push_back(process);
    // total_ counts every successful add and never drops; the accounting query reports it.
    ++total_;
    // With no port associated, or once the port has gone, nothing is posted.
    if (std::shared_ptr<io::CompletionPort> port = port_.lock()) {
      port->Post({JOB_OBJECT_MSG_NEW_PROCESS, port_key_,
                  reinterpret_cast<OVERLAPPED*>(
                      static_cast<uintptr_t>(process->pid())),
                  0});
    }
    return 0;
  }

  // Works on the copy returned by Running, so lock_ is not held while members are terminated.
  void Terminate(DWORD code) {
    for (const auto& member : Running()) {
      if (member->is_current()) continue;  // never itself, from a destructor
      member->Terminate(code);
    }
  }

  // Guards every field below; WatchJobExits and the free functions lock it directly.
  std::mutex lock_;
  // Held weakly, so the job does not keep the port alive; once the port is gone, lock() yields
  // null and posting stops.
  std::weak_ptr<io::CompletionPort> port_;
  ULONG_PTR port_key_ = 0;
  // Of these limits, this code acts only on LimitFlags and ActiveProcessLimit; the rest is stored
  // and handed back by queries.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits_ = {};
  std::vector<std::shared_ptr<ProcessObject>> members_;
  DWORD total_ = 0;
};

// The job the current process was assigned to, if any.
std::mutex g_current_job_lock;
// Held weakly, so it never keeps the job alive; once the job is destroyed, the hooks find no job
// and treat children as outside any job.
std::weak_ptr<JobObject> g_current_job;

// The last error ends up as ERROR_INVALID_HANDLE both for an unknown handle and for a handle to
// another kind of object.
std::shared_ptr<JobObject> LookupJob(HANDLE job) {
  std::shared_ptr<KernelObject> object = LookupHandle(job);
  auto typed = std::dynamic_pointer_cast<JobObject>(object);
  if (!typed) SetLastError(ERROR_INVALID_HANDLE);
  return typed;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Posts the exits of a job's members to its port. Ends of processes reach
// no one here, so members are looked at every few milliseconds while the
// job lives.
void WatchJobExits(std::weak_ptr<JobObject> weak_job) {
  // Identities whose exit has already been posted, so each member's exit is reported at most once
  // across rounds.
  std::set<const void*> reported;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The job is locked only for one round, so this thread does not decide its lifetime; when the
    // job is gone, the thread ends.
    std::shared_ptr<JobObject> job = weak_job.lock();
    if (!job) return;
    std::vector<std::shared_ptr<ProcessObject>> ended;
    bool any_running = false;
    std::shared_ptr<io::CompletionPort> port;
    ULONG_PTR key;
    {
      // Port, key and member states are read in one pass under lock_, and packets are posted after
      // it, so lock_ and the port's mutex are never held together.
      std::lock_guard<std::mutex> guard(job->lock_);
      port = job->port_.lock();
      key = job->port_key_;
      for (const auto& member : job->members_) {
        if (member->is_current() || !member->HasEnded()) {
          any_running = true;
        } else if (reported.insert(member->Identity()).second) {
          ended.push_back(member);
        }
      }
    }
    // A vanished port ends the watcher; SetInformationJobObject then accepts a new port and starts
    // a new watcher.
    if (!port) return;
    for (const auto& member : ended) {
      port->Post({JOB_OBJECT_MSG_EXIT_PROCESS, key,
                  reinterpret_cast<OVERLAPPED*>(
                      static_cast<uintptr_t>(member->pid())),
                  0});
    }
    // ACTIVE_PROCESS_ZERO is posted only in a round that saw a new exit and found nothing running.
    // For example, two members ending within one 10 ms round give two exit packets, then one zero
    // packet. While the current process is a member, this packet is never posted.
    if (!ended.empty() && !any_running) {
      port->Post({JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO, key, nullptr, 0});
    }
  }
}

}  // namespace

// Only a breakaway request is judged here: 0 lets creation go on, and ERROR_ACCESS_DENIED refuses
// it unless either breakaway flag is set. The global lock is released before job->lock_ is taken.
DWORD CheckJobForNewChild(DWORD creation_flags) {
  std::shared_ptr<JobObject> job;
  {
    std::lock_guard<std::mutex> guard(g_current_job_lock);
    job = g_current_job.lock();
  }
  if (!job || !(creation_flags & CREATE_BREAKAWAY_FROM_JOB)) return 0;
  std::lock_guard<std::mutex> guard(job->lock_);
  return (job->limits_.BasicLimitInformation.LimitFlags &
          (JOB_OBJECT_LIMIT_BREAKAWAY_OK |
           JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK))
             ? 0
             : ERROR_ACCESS_DENIED;
}

// A child joins the current job unless it broke away with permission, or the job has silent
// breakaway, which keeps every child out without its asking.
void AddChildToCurrentJob(const std::shared_ptr<ProcessObject>& child,
                          DWORD creation_flags) {
  std::shared_ptr<JobObject> job;
  {
    std::lock_guard<std::mutex> guard(g_current_job_lock);
    job = g_current_job.lock();
  }
  if (!job || (creation_flags & CREATE_BREAKAWAY_FROM_JOB)) return;
  {
    std::lock_guard<std::mutex> guard(job->lock_);
    // lock_ is released in this scope because Add takes it again.
    if (job->limits_.BasicLimitInformation.LimitFlags &
        JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK) {
      return;
    }
  }
  // A refusal from Add, such as a reached active-process limit, leaves the child outside the job
  // with no error reported.
  job->Add(child);
}

HANDLE CreateJobObjectW(LPSECURITY_ATTRIBUTES attributes, LPCWSTR name) {
  (void)name;
  SetLastError(ERROR_SUCCESS);
  // Clears the last error on success. The handle gets JOB_OBJECT_ALL_ACCESS and is inheritable
  // only when |attributes| asks.
  return InsertHandle(
      std::make_shared<JobObject>(), JOB_OBJECT_ALL_ACCESS,
      attributes && attributes->bInheritHandle ? HANDLE_FLAG_INHERIT : 0);
}

BOOL AssignProcessToJobObject(HANDLE job_handle, HANDLE process_handle) {
  std::shared_ptr<JobObject> job = LookupJob(job_handle);
  if (!job) return FALSE;
  std::shared_ptr<ProcessObject> process =
      LookupProcess(process_handle, PROCESS_SET_QUOTA | PROCESS_TERMINATE);
  if (!process) return FALSE;
  // The current process is never treated as ended, matching the rule used in Running.
  if (!process->is_current() && process->HasEnded()) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  if (DWORD error = job->Add(process)) return Fail(error);
  // Set only after Add succeeds; from then on, children of this process are offered to the job by
  // AddChildToCurrentJob.
  if (process->is_current()) {
    std::lock_guard<std::mutex> guard(g_current_job_lock);
    g_current_job = job;
  }
  return TRUE;
}

BOOL SetInformationJobObject(HANDLE job_handle, JOBOBJECTINFOCLASS info_class,
                             LPVOID info, DWORD size) {
  std::shared_ptr<JobObject> job = LookupJob(job_handle);
  if (!job) return FALSE;
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  // Every class is written under lock_, so readers such as CheckJobForNewChild never see limits
  // half copied.
  std::lock_guard<std::mutex> guard(job->lock_);
  switch (info_class) {
    case JobObjectBasicLimitInformation:
      if (size != sizeof(JOBOBJECT_BASIC_LIMIT_INFORMATION)) {
        return Fail(ERROR_BAD_LENGTH);
      }
      // Replaces only the basic part; the extended fields keep their values.
      memcpy(&job->limits_.BasicLimitInformation, info, size);
      return TRUE;
    case JobObjectExtendedLimitInformation:
      if (size != sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        return Fail(ERROR_BAD_LENGTH);
      }
      memcpy(&job->limits_, info, size);
      return TRUE;
    case JobObjectAssociateCompletionPortInformation: {
      if (size != sizeof(JOBOBJECT_ASSOCIATE_COMPLETION_PORT)) {
        return Fail(ERROR_BAD_LENGTH);
      }
      const auto* association =
          static_cast<const JOBOBJECT_ASSOCIATE_COMPLETION_PORT*>(info);
      std::shared_ptr<io::CompletionPort> port =
          io::LookupPort(association->CompletionPort);
      if (!port) return Fail(ERROR_INVALID_PARAMETER);
      // A job is associated with one port for its life.
      if (!job->port_.expired()) return Fail(ERROR_INVALID_PARAMETER);
      // Port and key are set before the watcher starts, so its first round already sees them.
      job->port_ = port;
      job->port_key_ = reinterpret_cast<ULONG_PTR>(association->CompletionKey);
      // The watcher gets only a weak reference and is detached; it ends by itself when the job or
      // the port is gone.
      std::thread(&WatchJobExits, std::weak_ptr<JobObject>(job)).detach();
      return TRUE;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL QueryInformationJobObject(HANDLE job_handle, JOBOBJECTINFOCLASS info_class,
                               LPVOID info, DWORD size, DWORD* return_size) {
  std::shared_ptr<JobObject> job = LookupJob(job_handle);
  if (!job) return FALSE;
  if (!info) return Fail(ERROR_INVALID_PARAMETER);
  // As in Add, the running list is built before lock_ is taken.
  const std::vector<std::shared_ptr<ProcessObject>> running = job->Running();
  std::lock_guard<std::mutex> guard(job->lock_);
  // Copies |length| bytes and reports the length when |size| can hold them; a smaller buffer fails
  // with ERROR_BAD_LENGTH and nothing is written.
  auto copy_out = [&](const void* data, DWORD length) {
    if (size < length) return Fail(ERROR_BAD_LENGTH);
    memcpy(info, data, length);
    if (return_size) *return_size = length;
    return TRUE;
  };
  switch (info_class) {
    case JobObjectBasicAccountingInformation: {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
      accounting.TotalProcesses = job->total_;
      accounting.ActiveProcesses = static_cast<DWORD>(running.size());
      // Derived as total minus running: after two members join and both end, 2 - 0 gives 2.
      accounting.TotalTerminatedProcesses =
          job->total_ - accounting.ActiveProcesses;
      return copy_out(&accounting, sizeof(accounting));
    }
    case JobObjectBasicLimitInformation:
      return copy_out(&job->limits_.BasicLimitInformation,
                      sizeof(job->limits_.BasicLimitInformation));
    case JobObjectExtendedLimitInformation:
      return copy_out(&job->limits_, sizeof(job->limits_));
    case JobObjectBasicProcessIdList: {
      constexpr DWORD kHeader =
          offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);
      // The two counts must fit, and the ids fill the room left. With room for 1 id and 3 running
      // members, the counts read 3 and 1, and one id is written. *return_size then covers the
      // header plus one id, and the call fails with ERROR_MORE_DATA.
      if (size < kHeader) return Fail(ERROR_BAD_LENGTH);
      auto* list = static_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(info);
      const DWORD room = (size - kHeader) / sizeof(ULONG_PTR);
      list->NumberOfAssignedProcesses = static_cast<DWORD>(running.size());
      list->NumberOfProcessIdsInList =
          std::min<DWORD>(room, static_cast<DWORD>(running.size()));
      for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) {
        // Ids follow the order of members_, leaving out ended members.
        list->ProcessIdList[i] = running[i]->pid();
      }
      if (return_size) {
        *return_size = kHeader + list->NumberOfProcessIdsInList *
                                     static_cast<DWORD>(sizeof(ULONG_PTR));
      }
      if (room < running.size()) return Fail(ERROR_MORE_DATA);
      return TRUE;
    }
    default:
      return Fail(ERROR_INVALID_PARAMETER);
  }
}

BOOL TerminateJobObject(HANDLE job_handle, UINT exit_code) {
  std::shared_ptr<JobObject> job = LookupJob(job_handle);
  if (!job) return FALSE;
  // Returns TRUE once the job is found; JobObject::Terminate skips the current process.
  job->Terminate(exit_code);
  return TRUE;
}

}  // namespace win32

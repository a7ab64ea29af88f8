#include "win32/kernel32/handle_service.h"

#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "win32/errors.h"
#include "win32/kernel32/handle_channel.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/process_api.h"
#include "win32/kernel32/threads.h"
#include "win32/machine/cross_process_handles.h"
#include "win32/machine/handle_inheritance.h"
#include "win32/machine/handle_table.h"
#include "win32/machine/process_table.h"
#include "win32/ntdll/native_object.h"

namespace win32 {

namespace {

// Requests: one packet, a kind byte first.
//   'P' u32 inherit, one handle      -> u32 error, u64 value in the target
//   'C' u64 value                    -> u32 error
constexpr char kPlace = 'P';
constexpr char kClose = 'C';
// A peer that connects and then stalls holds the service no longer.
constexpr int kRequestTimeoutSeconds = 5;

struct Service {
  std::mutex lock;
  bool started = false;
  std::set<uintptr_t> placed;  // added for a peer, not yet claimed
};

Service& GetService() {
  static Service* service = new Service;
  return *service;
}

// An abstract socket name: it goes away with the process, so a pid that is
// used again never meets a stale service.
socklen_t ServiceAddress(pid_t pid, sockaddr_un* address) {
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  const std::string name = "quisk-handle-service-" + std::to_string(pid);
  std::memcpy(address->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                name.size());
}

template <typename T>
void Put(std::string* out, T value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof(value));
}

template <typename T>
bool Get(const std::vector<uint8_t>& in, size_t offset, T* value) {
  if (in.size() < offset + sizeof(T)) return false;
  std::memcpy(value, in.data() + offset, sizeof(T));
  return true;
}

std::string ErrorReply(DWORD error) {
  std::string reply;
  Put<uint32_t>(&reply, error);
  Put<uint64_t>(&reply, 0);
  return reply;
}

std::string Answer(const std::vector<uint8_t>& request,
                   std::vector<HANDLE>& handles) {
  Service& service = GetService();
  if (!request.empty() && request[0] == kPlace && handles.size() == 1) {
    uint32_t inherit = 0;
    if (!Get(request, 1, &inherit) || request.size() != 5) {
      return ErrorReply(ERROR_INVALID_PARAMETER);
    }
    const HANDLE placed = handles[0];
    handles.clear();
    if (inherit) SetHandleInformation(placed, HANDLE_FLAG_INHERIT, 1);
    {
      std::lock_guard<std::mutex> guard(service.lock);
      service.placed.insert(reinterpret_cast<uintptr_t>(placed));
    }
    std::string reply;
    Put<uint32_t>(&reply, ERROR_SUCCESS);
    Put<uint64_t>(&reply, reinterpret_cast<uintptr_t>(placed));
    return reply;
  }
  if (!request.empty() && request[0] == kClose && handles.empty()) {
    uint64_t value = 0;
    if (!Get(request, 1, &value) || request.size() != 9) {
      return ErrorReply(ERROR_INVALID_PARAMETER);
    }
    bool was_placed;
    {
      std::lock_guard<std::mutex> guard(service.lock);
      was_placed = service.placed.erase(static_cast<uintptr_t>(value)) != 0;
    }
    if (!was_placed) return ErrorReply(ERROR_INVALID_HANDLE);
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
    return ErrorReply(ERROR_SUCCESS);
  }
  return ErrorReply(ERROR_INVALID_PARAMETER);
}

void Serve(int connection) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != getuid()) {
    close(connection);
    return;
  }
  const timeval timeout{kRequestTimeoutSeconds, 0};
  setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  const HANDLE channel = HandleChannelFromDescriptor(connection);
  std::vector<uint8_t> request;
  std::vector<HANDLE> handles;
  const HandleChannelResult result =
      HandleChannelReceive(channel, &request, &handles);
  std::string reply = result == HandleChannelResult::kMessage
                          ? Answer(request, handles)
                          : ErrorReply(ERROR_INVALID_PARAMETER);
  // Whatever the request carried beyond what it asked for is not kept.
  for (HANDLE h : handles) CloseHandle(h);
  if (result != HandleChannelResult::kClosed &&
      !HandleChannelSend(channel, reply.data(), reply.size(), nullptr, 0) &&
      request.size() == 5 && request[0] == kPlace) {
    // The sender never learns the value: nobody would claim the handle.
    uint64_t value = 0;
    Get(std::vector<uint8_t>(reply.begin(), reply.end()), 4, &value);
    if (value && ClaimPlacedHandle(
                     reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)))) {
      CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
    }
  }
  CloseHandle(channel);
}

void Listen(int listener) {
  for (;;) {
    const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE ||
          errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED) usleep(10000);
        continue;
      }
      return;
    }
    Serve(connection);
  }
}

bool IsCurrentProcess(HANDLE process) {
  if (process == GetCurrentProcess()) return true;
  std::shared_ptr<KernelObject> object = LookupHandle(process);
  return object && object->IsCurrentProcess();
}

// The host pid behind a handle to another process, or 0 with
// ERROR_INVALID_HANDLE.
pid_t OtherProcessPid(HANDLE process) {
  if (!LookupHandleOfType(process, ObjectType::kProcess)) return 0;
  const int pid = HostPidOfProcess(process);
  if (pid <= 0) SetLastError(ERROR_INVALID_HANDLE);
  return pid;
}

bool HasEnded(HANDLE process, pid_t pid) {
  DWORD code = 0;
  return (GetExitCodeProcess(process, &code) && code != STILL_ACTIVE) ||
         (kill(pid, 0) != 0 && errno == ESRCH);
}

BOOL FailAsTerminating() {
  SetLastNtStatus(STATUS_PROCESS_IS_TERMINATING);
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

// A process without a service: one that has ended (or is ending) refuses
// as a terminating process does; a live one cannot take handles.
BOOL FailForMissingService(HANDLE process, pid_t pid) {
  if (HasEnded(process, pid)) return FailAsTerminating();
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// Sends one request to |pid|'s service. False with |*missing| when there is
// no service to ask, else false with the last error on a failed exchange.
bool Call(pid_t pid, const std::string& request, HANDLE handle,
          std::vector<uint8_t>* reply, bool* missing) {
  *missing = false;
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno();
    return false;
  }
  sockaddr_un address;
  const socklen_t length = ServiceAddress(pid, &address);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    *missing = true;
    return false;
  }
  const HANDLE channel = HandleChannelFromDescriptor(fd);
  std::vector<HANDLE> handles;
  bool ok = HandleChannelSend(channel, request.data(), request.size(),
                              handle ? &handle : nullptr, handle ? 1 : 0) &&
            HandleChannelReceive(channel, reply, &handles) ==
                HandleChannelResult::kMessage;
  for (HANDLE h : handles) CloseHandle(h);
  if (!ok) {
    // The exchange broke off: the target went away in the middle.
    *missing = true;
  }
  CloseHandle(channel);
  return ok;
}

BOOL PlaceInto(HANDLE target_process, HANDLE source, HANDLE* target,
               DWORD desired_access, BOOL inherit, DWORD options) {
  // A private duplicate carries the access the target's handle gets. With
  // DUPLICATE_CLOSE_SOURCE the source goes whatever happens next.
  HANDLE carried = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(),
                       &carried, desired_access, FALSE,
                       options & DUPLICATE_SAME_ACCESS)) {
    return FALSE;
  }
  if (options & DUPLICATE_CLOSE_SOURCE) CloseHandle(source);
  const pid_t pid = OtherProcessPid(target_process);
  if (!pid || !target) {
    const DWORD error = pid ? ERROR_INVALID_PARAMETER : GetLastError();
    CloseHandle(carried);
    SetLastError(error);
    return FALSE;
  }
  // An ended target refuses whatever is offered.
  if (HasEnded(target_process, pid)) {
    CloseHandle(carried);
    return FailAsTerminating();
  }
  if (!HandleCanCross(carried)) {
    // An object of this process alone (a thread, an event made before the
    // service started): nothing the other side could rebuild.
    CloseHandle(carried);
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::string request(1, kPlace);
  Put<uint32_t>(&request, inherit ? 1 : 0);
  std::vector<uint8_t> reply;
  bool missing = false;
  const bool called = Call(pid, request, carried, &reply, &missing);
  CloseHandle(carried);
  if (!called) {
    return missing ? FailForMissingService(target_process, pid) : FALSE;
  }
  uint32_t error = ERROR_INVALID_DATA;
  uint64_t value = 0;
  if (reply.size() != 12 || !Get(reply, 0, &error) || !Get(reply, 4, &value)) {
    error = ERROR_INVALID_DATA;
  }
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  *target = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  return TRUE;
}

BOOL CloseIn(HANDLE source_process, HANDLE source) {
  const pid_t pid = OtherProcessPid(source_process);
  if (!pid) return FALSE;
  std::string request(1, kClose);
  Put<uint64_t>(&request, reinterpret_cast<uintptr_t>(source));
  std::vector<uint8_t> reply;
  bool missing = false;
  if (!Call(pid, request, nullptr, &reply, &missing)) {
    return missing ? FailForMissingService(source_process, pid) : FALSE;
  }
  uint32_t error = ERROR_INVALID_DATA;
  if (reply.size() != 12 || !Get(reply, 0, &error)) error = ERROR_INVALID_DATA;
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL StartHandleService() {
  Service& service = GetService();
  std::lock_guard<std::mutex> guard(service.lock);
  SetUnnamedEventsShareable(true);
  if (service.started) return TRUE;
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  sockaddr_un address;
  const socklen_t length = ServiceAddress(getpid(), &address);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), length) !=
          0 ||
      listen(listener, 64) != 0) {
    SetLastErrorFromErrno();
    close(listener);
    return FALSE;
  }
  // Peers find this process by its pid: it must be in the machine's
  // process table for them to open it.
  process_table::CurrentRecord();
  // The listener lives as long as the process.
  std::thread(&Listen, listener).detach();
  service.started = true;
  return TRUE;
}

BOOL ClaimPlacedHandle(HANDLE handle) {
  Service& service = GetService();
  std::lock_guard<std::mutex> guard(service.lock);
  return service.placed.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

BOOL DuplicateHandleAcrossProcesses(HANDLE source_process, HANDLE source,
                                    HANDLE target_process, HANDLE* target,
                                    DWORD desired_access, BOOL inherit,
                                    DWORD options) {
  const bool source_here = IsCurrentProcess(source_process);
  if (!source_here &&
      !LookupHandleOfType(source_process, ObjectType::kProcess)) {
    return FALSE;
  }
  if (source_here) {
    return PlaceInto(target_process, source, target, desired_access, inherit,
                     options);
  }
  if (!target_process && (options & DUPLICATE_CLOSE_SOURCE)) {
    return CloseIn(source_process, source);
  }
  // Taking a handle out of another process is not offered.
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

}  // namespace win32

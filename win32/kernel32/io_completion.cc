/*
 * A completion port is a first-in, first-out queue of packets, guarded by a mutex and a condition
 * variable. CreateIoCompletionPort either makes a bare port or links a file object to a port and
 * key in a process-wide map keyed by object address. PostFileCompletion queues a file's I/O result
 * on its port at once, while CaptureFileCompletion returns a function that posts later.
 * GetQueuedCompletionStatus takes packets in order and reports a packet's error as a failure.
 */
#include "win32/kernel32/io_completion.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "win32/errors.h"
#include "win32/kernel32/io_completion_internal.h"
#include "win32/kernel32/last_error.h"
#include "win32/kernel32/synch.h"
#include "win32/machine/fault_injection.h"
#include "win32/machine/handle_table.h"

namespace win32 {

namespace io {

void CompletionPort::Post(const Packet& packet) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    packets_.push_back(packet);
  }
  // Notifying after the lock is released wakes one waiter for each packet.
  ready_.notify_one();
}

bool CompletionPort::Get(DWORD milliseconds, Packet* packet) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto has_packet = [this] { return !packets_.empty(); };
  // With INFINITE the wait has no timeout; otherwise wait_for returns false when time runs out and
  // the queue is still empty.
  if (milliseconds == INFINITE) {
    ready_.wait(lock, has_packet);
  } else if (!ready_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              has_packet)) {
    return false;
  }
  *packet = packets_.front();
  packets_.pop_front();
  return true;
}

size_t CompletionPort::QueuedForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return packets_.size();
}

namespace {

struct Association {
  std::weak_ptr<KernelObject> file;
  std::weak_ptr<CompletionPort> port;
  ULONG_PTR key;
};

// Files associated with ports, by object address; the weak pointer tells a
// dead file from a new object at the same address.
std::mutex& AssociationLock() {
  // The lock and the map are allocated once and never deleted, so no destructor runs for them at
  // exit.
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::map<const KernelObject*, Association>& Associations() {
  static auto* map = new std::map<const KernelObject*, Association>;
  return *map;
}

}  // namespace

std::shared_ptr<CompletionPort> LookupPort(HANDLE handle) {
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  auto port = std::dynamic_pointer_cast<CompletionPort>(object);
  if (!port) SetLastError(ERROR_INVALID_HANDLE);
  return port;
}

bool PostFileCompletion(const KernelObject* file, OVERLAPPED* overlapped,
                        DWORD bytes, DWORD error) {
  std::shared_ptr<CompletionPort> port;
  ULONG_PTR key = 0;
  {
    std::lock_guard<std::mutex> lock(AssociationLock());
    auto it = Associations().find(file);
    if (it == Associations().end()) return false;
    // An expired weak pointer means the file is gone, so the entry may now stand for a different
    // object at the same address; it is erased and nothing is posted.
    if (it->second.file.expired()) {
      Associations().erase(it);
      return false;
    }
    port = it->second.port.lock();
    key = it->second.key;
  }
  // The port may already be gone even though the file is alive.
  if (!port) return false;
  port->Post({bytes, key, overlapped, error});
  return true;
}

std::function<void()> CaptureFileCompletion(const KernelObject* file,
                                            OVERLAPPED* overlapped) {
  std::lock_guard<std::mutex> lock(AssociationLock());
  auto it = Associations().find(file);
  // Returns an empty function when there is no live association; the packet posted later carries
  // zero bytes and no error.
  if (it == Associations().end() || it->second.file.expired()) return {};
  std::shared_ptr<CompletionPort> port = it->second.port.lock();
  if (!port) return {};
  const ULONG_PTR key = it->second.key;
  return [port, key, overlapped] { port->Post({0, key, overlapped, 0}); };
}

}  // namespace io

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing_port,
                              ULONG_PTR completion_key, DWORD) {
  if (DWORD error = fault::Check("CreateIoCompletionPort", u"")) {
    SetLastError(error);
    return nullptr;
  }
  // INVALID_HANDLE_VALUE only makes a new port; naming an existing port with it is refused.
  if (file == INVALID_HANDLE_VALUE) {
    if (existing_port != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return InsertHandle(std::make_shared<io::CompletionPort>());
  }
  std::shared_ptr<KernelObject> object = LookupHandle(file);
  if (!object) return nullptr;
  std::shared_ptr<io::CompletionPort> port;
  if (existing_port == nullptr) {
    port = std::make_shared<io::CompletionPort>();
  } else {
    port = io::LookupPort(existing_port);
    if (!port) return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(io::AssociationLock());
    auto& associations = io::Associations();
    auto it = associations.find(object.get());
    // A live file can be associated only once; a stale entry at the same address is overwritten.
    if (it != associations.end() && !it->second.file.expired()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    associations[object.get()] = {object, port, completion_key};
  }
  SetLastError(ERROR_SUCCESS);
  // An existing port is returned under its own handle; only a new port gets a new handle.
  return existing_port != nullptr ? existing_port : InsertHandle(port);
}

BOOL GetQueuedCompletionStatus(HANDLE port_handle, DWORD* bytes_transferred,
                               ULONG_PTR* completion_key,
                               OVERLAPPED** overlapped, DWORD milliseconds) {
  // Nulled first, so every failure before a packet is taken leaves *overlapped null.
  if (overlapped) *overlapped = nullptr;
  std::shared_ptr<io::CompletionPort> port = io::LookupPort(port_handle);
  if (!port) return FALSE;
  io::Packet packet;
  if (!port->Get(milliseconds, &packet)) {
    // On a timeout the other outputs are left untouched.
    SetLastError(WAIT_TIMEOUT);
    return FALSE;
  }
  if (bytes_transferred) *bytes_transferred = packet.bytes;
  if (completion_key) *completion_key = packet.key;
  if (overlapped) *overlapped = packet.overlapped;
  // A packet that carries an error still fills every output before the call fails with that error.
  if (packet.error != 0) {
    SetLastError(packet.error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL PostQueuedCompletionStatus(HANDLE port_handle, DWORD bytes_transferred,
                                ULONG_PTR completion_key,
                                OVERLAPPED* overlapped) {
  if (DWORD error = fault::Check("PostQueuedCompletionStatus", u"")) {
    SetLastError(error);
    return FALSE;
  }
  std::shared_ptr<io::CompletionPort> port = io::LookupPort(port_handle);
  if (!port) return FALSE;
  port->Post({bytes_transferred, completion_key, overlapped, 0});
  return TRUE;
}

}  // namespace win32

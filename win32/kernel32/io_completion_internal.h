// The completion port object, for the stand-in's producers of packets
// (file reads, directory changes, job notifications). Only win32/ includes
// this.
#ifndef WIN32_KERNEL32_IO_COMPLETION_INTERNAL_H_
#define WIN32_KERNEL32_IO_COMPLETION_INTERNAL_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "win32/kernel32/file_types.h"
#include "win32/machine/handle_table.h"
#include "win32/types.h"

namespace win32::io {

struct Packet {
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* overlapped = nullptr;
  DWORD error = 0;
};

class CompletionPort : public KernelObject {
 public:
  ObjectType type() const override { return ObjectType::kOther; }

  void Post(const Packet& packet);
  // False when |milliseconds| passed without a packet.
  bool Get(DWORD milliseconds, Packet* packet);
  size_t QueuedForTesting();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Packet> packets_;
};

// A poster of the success packet (no bytes) for |overlapped| to the port
// that |file| is associated with now, usable after the file is closed (its
// association goes with it); an empty function when there is none.
std::function<void()> CaptureFileCompletion(const KernelObject* file,
                                            OVERLAPPED* overlapped);

// Null (ERROR_INVALID_HANDLE) when |handle| is no port.
std::shared_ptr<CompletionPort> LookupPort(HANDLE handle);

}  // namespace win32::io

#endif  // WIN32_KERNEL32_IO_COMPLETION_INTERNAL_H_

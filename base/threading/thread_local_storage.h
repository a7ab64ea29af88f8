// Up to 256 thread-local slots registered at run time, all kept behind one
// platform TLS index. A slot may carry a destructor that runs on each
// thread's value when the thread ends: most recently registered slots first,
// and again while destructors store new values.
//
// The program's fixed per-thread fields live in ordinary thread_local
// variables; slots are for objects that come into being at run time.
#ifndef BASE_THREADING_THREAD_LOCAL_STORAGE_H_
#define BASE_THREADING_THREAD_LOCAL_STORAGE_H_

#include <cstddef>
#include <cstdint>

namespace base {

class ThreadLocalStorage {
 public:
  using TLSDestructorFunc = void (*)(void* value);

  static constexpr size_t kThreadLocalStorageSize = 256;
  // Destructor passes after which a thread that keeps storing values in its
  // slots stops the process.
  static constexpr size_t kMaxDestructorPasses = 256;

  ThreadLocalStorage() = delete;

  // True while the current thread's slots are being torn down, and after.
  static bool IsBeingDestroyed();

  // Runs the destructors of the current thread's values; the program's TLS
  // callback calls it when a thread (or the process) ends.
  static void OnThreadExit();

 private:
  friend class TlsSlot;

  // Gives the current thread its slot vector; stops the process when the
  // thread has, or had, one.
  static void CreateThreadSlotArray();
};

// One slot. Usually a static object of its user; its registration lasts
// until the process ends.
class TlsSlot {
 public:
  // Registers the slot; stops the process when all 256 are taken.
  explicit TlsSlot(ThreadLocalStorage::TLSDestructorFunc destructor = nullptr);
  TlsSlot(const TlsSlot&) = delete;
  TlsSlot& operator=(const TlsSlot&) = delete;
  ~TlsSlot() = default;

  // The current thread's value; null when the thread never stored one.
  void* Get() const;
  // Stores the current thread's value. A non-null value on a thread whose
  // slots are already torn down stops the process.
  void Set(void* value);

 private:
  friend struct TlsSlotTestAccess;

  void Initialize(ThreadLocalStorage::TLSDestructorFunc destructor);

  // -1 until registered. Compared as unsigned, so that a slot that was never
  // registered stops the process instead of reaching outside the vector.
  int index_ = -1;
  uint32_t version_ = 0;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_LOCAL_STORAGE_H_

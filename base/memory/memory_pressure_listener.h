// Memory-pressure levels and the objects told of them. A listener that
// lives on its own sequence registers through an
// AsyncMemoryPressureListenerRegistration, which keeps a relay in the
// main thread's registry and posts each notification back to the
// listener's sequence.
#ifndef BASE_MEMORY_MEMORY_PRESSURE_LISTENER_H_
#define BASE_MEMORY_MEMORY_PRESSURE_LISTENER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/location.h"
#include "base/memory/scoped_refptr.h"
#include "base/memory/weak_ptr.h"
#include "base/observer_list.h"

namespace base {

class SequencedTaskRunner;
class SingleThreadTaskRunner;

enum MemoryPressureLevel : int32_t {
  MEMORY_PRESSURE_LEVEL_NONE = 0,
  MEMORY_PRESSURE_LEVEL_MODERATE = 1,
  MEMORY_PRESSURE_LEVEL_CRITICAL = 2,
};

// Names a listener's owner; indexes the suppression mask.
using MemoryPressureListenerTag = int32_t;
inline constexpr MemoryPressureListenerTag kLevelDbListenerTag = 3;

class MemoryPressureListener : public WeakTarget {
 public:
  ~MemoryPressureListener() override;

  virtual void OnMemoryPressure(MemoryPressureLevel level) = 0;

  // The most recent level the listener was told of; set just before it is.
  MemoryPressureLevel last_level() const { return last_level_; }
  void set_last_level(MemoryPressureLevel level) { last_level_ = level; }

 protected:
  MemoryPressureListener();

 private:
  MemoryPressureLevel last_level_ = MEMORY_PRESSURE_LEVEL_NONE;
};

class MemoryPressureListenerRegistry;

// One listener's entry in a registry.
struct MemoryPressureListenerRegistration {
  MemoryPressureListenerTag tag;
  MemoryPressureListener* listener;
  MemoryPressureListenerRegistry* registry;
};

// The process's current level and its registered listeners; lives on the
// main thread. The program makes none; an embedder (or a test) makes one
// and feeds it level changes.
class MemoryPressureListenerRegistry {
 public:
  // Becomes the process-wide registry until destroyed.
  MemoryPressureListenerRegistry();
  MemoryPressureListenerRegistry(const MemoryPressureListenerRegistry&) =
      delete;
  MemoryPressureListenerRegistry&
  operator=(const MemoryPressureListenerRegistry&) = delete;
  ~MemoryPressureListenerRegistry();

  // The process-wide registry, or none.
  static MemoryPressureListenerRegistry* GetInstance();

  // On the main thread. A registration joining while the level is not none
  // has its listener's last level set to it when the suppression mask lets
  // its tag hear that level; the listener is not called here.
  void AddObserver(MemoryPressureListenerRegistration* registration);
  void RemoveObserver(MemoryPressureListenerRegistration* registration);

  // Sets the level and tells every registered listener that may hear it.
  void SetLevel(MemoryPressureLevel level);

  MemoryPressureLevel current_level() const { return current_level_; }

 private:
  MemoryPressureLevel current_level_ = MEMORY_PRESSURE_LEVEL_NONE;
  ObserverList<MemoryPressureListenerRegistration> observers_;
};

// Whether a listener of |tag| hears |level| under |mask|: "0" at the tag's
// index means always, "1" all but moderate, anything else never; a tag past
// the mask's end always hears.
bool ShouldNotifyMemoryPressureListener(std::string_view mask,
                                        MemoryPressureListenerTag tag,
                                        MemoryPressureLevel level);

// The suppression mask, read once.
std::string GetMemoryPressureNotificationMask();

// Made and destroyed on the listener's sequence. Without a main-thread
// runner, or without a default runner on the current thread, it stays
// inert.
class AsyncMemoryPressureListenerRegistration {
 public:
  AsyncMemoryPressureListenerRegistration(const Location& creation_location,
                                          MemoryPressureListenerTag tag,
                                          MemoryPressureListener* listener);
  AsyncMemoryPressureListenerRegistration(
      const AsyncMemoryPressureListenerRegistration&) = delete;
  AsyncMemoryPressureListenerRegistration&
  operator=(const AsyncMemoryPressureListenerRegistration&) = delete;
  ~AsyncMemoryPressureListenerRegistration();

  class MainThread;

 private:
  // On the listener's sequence.
  void AsyncNotify(MemoryPressureLevel level);

  MemoryPressureListener* listener_;
  scoped_refptr<SingleThreadTaskRunner> main_thread_runner_;
  std::unique_ptr<MainThread> main_thread_;
  Location creation_location_;
  WeakPtrFactory<AsyncMemoryPressureListenerRegistration> weak_factory_{this};
};

}  // namespace base

#endif  // BASE_MEMORY_MEMORY_PRESSURE_LISTENER_H_

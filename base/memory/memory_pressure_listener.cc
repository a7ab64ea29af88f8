/*
 * Holds the single process-wide registry of memory-pressure registrations. SetLevel records the
 * level and calls every listener whose tag the suppression mask allows, while AddObserver only
 * stamps a newcomer with the current level. AsyncMemoryPressureListenerRegistration serves
 * listeners on other sequences. It posts a MainThread proxy's Init to the main thread, where the
 * proxy joins the registry and posts each notification back to the creating sequence. There
 * AsyncNotify traces the notification and calls the listener. The proxy is deleted on the main
 * thread, and invalidated weak pointers drop notifications that are still in flight.
 */
#include "base/memory/memory_pressure_listener.h"

#include <utility>

#include "base/check.h"
#include "base/feature_list.h"
#include "base/functional/bind.h"
#include "base/metrics/field_trial_params.h"
#include "base/task/sequenced_task_runner.h"
#include "base/task/single_thread_task_runner.h"
#include "base/trace_event/interned_args.h"
#include "base/trace_event/trace_event.h"

namespace base {

namespace {

// While this feature is enabled, the per-tag mask below can hold back notifications.
constinit Feature kSuppressMemoryListeners("SuppressMemoryListeners",
                                           FEATURE_ENABLED_BY_DEFAULT);

// Serves as the parameter's cached getter and ignores its argument, returning the process-wide
// copy read once.
std::string CachedMask(const FeatureParam<std::string>&) {
  return GetMemoryPressureNotificationMask();
}

// Character i of the mask governs registrations with tag i, as read by
// ShouldNotifyMemoryPressureListener.
const FeatureParam<std::string> kSuppressMemoryListenersMask{
    &kSuppressMemoryListeners, "suppress_memory_listeners_mask",
    "0200200202220200020020020002020020000002000000020", &CachedMask};

// Set by the registry's constructor and cleared by its destructor, so it is null whenever no
// registry exists.
MemoryPressureListenerRegistry* g_registry = nullptr;

// TrackEvent field of the memory-pressure notification.
constexpr uint32_t kMemoryPressureNotificationField = 1001;

Location ListenerLocation(const char* function_name, int line) {
  return Location::Current(
      function_name, "../../base/memory/memory_pressure_listener.cc", line);
}

}  // namespace

MemoryPressureListener::MemoryPressureListener() = default;
MemoryPressureListener::~MemoryPressureListener() = default;

MemoryPressureListenerRegistry::MemoryPressureListenerRegistry() {
  // A second registry while one is alive stops the process.
  CHECK(!g_registry);
  g_registry = this;
}

MemoryPressureListenerRegistry::~MemoryPressureListenerRegistry() {
  g_registry = nullptr;
}

// static
MemoryPressureListenerRegistry* MemoryPressureListenerRegistry::GetInstance() {
  return g_registry;
}

// The character '0' always notifies, '1' notifies except at moderate level, and any other
// character suppresses. For example, mask "01" with tag 1 at moderate level returns false.
bool ShouldNotifyMemoryPressureListener(std::string_view mask,
                                        MemoryPressureListenerTag tag,
                                        MemoryPressureLevel level) {
  // A tag outside the mask, whether negative or past its end, is always notified.
  if (tag < 0 || static_cast<size_t>(tag) >= mask.size()) return true;
  switch (mask[tag]) {
  case '0':
    return true;
  case '1':
    return level != MEMORY_PRESSURE_LEVEL_MODERATE;
  default:
    return false;
  }
}

std::string GetMemoryPressureNotificationMask() {
  // The mask is read on the first call only and is never freed, so later calls return the same
  // string.
  static const std::string* const mask =
      new std::string(GetFeatureParamValue(kSuppressMemoryListenersMask));
  return *mask;
}

void MemoryPressureListenerRegistry::AddObserver(
    MemoryPressureListenerRegistration* registration) {
  if (MainThreadDefaultRunner::IsSet()) {
    // Once a main-thread runner exists, observers may only be added on its sequence.
    CHECK(MainThreadDefaultRunner::Get()->RunsTasksInCurrentSequence());
  }
  observers_.AddObserver(registration);
  if (current_level_ == MEMORY_PRESSURE_LEVEL_NONE) return;
  if (FeatureList::IsEnabled(kSuppressMemoryListeners)) {
    const std::string mask =
        IsFeatureParamWithCacheEnabled()
            ? GetMemoryPressureNotificationMask()
            : GetFeatureParamValue(kSuppressMemoryListenersMask);
    if (!ShouldNotifyMemoryPressureListener(mask, registration->tag,
                                            current_level_)) {
      return;
    }
  }
  // This only records the level and makes no callback. MainThread::Init reads last_level right
  // after AddObserver and forwards it itself.
  registration->listener->set_last_level(current_level_);
}

void MemoryPressureListenerRegistry::RemoveObserver(
    MemoryPressureListenerRegistration* registration) {
  observers_.RemoveObserver(registration);
}

void MemoryPressureListenerRegistry::SetLevel(MemoryPressureLevel level) {
  // The level is stored even when it is NONE, so later AddObserver calls stamp nothing. NONE is
  // never broadcast, and listeners keep their earlier last_level.
  current_level_ = level;
  if (level == MEMORY_PRESSURE_LEVEL_NONE) return;
  const bool suppress = FeatureList::IsEnabled(kSuppressMemoryListeners);
  // The mask is fetched once per broadcast rather than once per registration.
  const std::string mask =
      suppress ? GetMemoryPressureNotificationMask() : std::string();
  for (MemoryPressureListenerRegistration& registration : observers_) {
    if (suppress &&
        !ShouldNotifyMemoryPressureListener(mask, registration.tag, level)) {
      continue;
    }
    // last_level is updated before the callback, so the listener sees the new level while it
    // handles OnMemoryPressure.
    registration.listener->set_last_level(level);
    registration.listener->OnMemoryPressure(level);
  }
}

// The registration's stand-in in the main thread's registry.
class AsyncMemoryPressureListenerRegistration::MainThread
    : public MemoryPressureListener {
 public:
  MainThread() = default;
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  ~MainThread() override {
    if (registration_) {
      // The proxy must be destroyed while the registry it joined is still the current one.
      CHECK(registration_->registry ==
            MemoryPressureListenerRegistry::GetInstance());
      if (registration_->registry) {
        registration_->registry->RemoveObserver(&*registration_);
      }
      registration_.reset();
    }
    parent_.reset();
    listener_runner_ = nullptr;
  }

  // Runs on the main thread as the task posted by the async registration's constructor. Any
  // earlier registration is removed first, so the proxy never sits in the observer list twice.
  void Init(WeakPtr<AsyncMemoryPressureListenerRegistration> parent,
            scoped_refptr<SequencedTaskRunner> listener_runner,
            MemoryPressureListenerTag tag) {
    listener_runner_ = std::move(listener_runner);
    parent_ = std::move(parent);
    if (registration_) {
      if (registration_->registry) {
        registration_->registry->RemoveObserver(&*registration_);
      }
      registration_.reset();
    }
    // Captures the registry current at this moment, which may be null; in that case the proxy
    // stays unregistered and receives nothing.
    registration_.emplace(MemoryPressureListenerRegistration{
        tag, this, MemoryPressureListenerRegistry::GetInstance()});
    if (registration_->registry) {
      registration_->registry->AddObserver(&*registration_);
    }
    // Forwards a pressure level that was already current when the proxy registered.
    if (last_level() != MEMORY_PRESSURE_LEVEL_NONE) {
      OnMemoryPressure(last_level());
    }
  }

  void OnMemoryPressure(MemoryPressureLevel level) override {
    if (!listener_runner_) return;
    // The task is bound to a weak parent, so it does nothing once the async registration has been
    // destroyed.
    listener_runner_->PostTask(
        ListenerLocation("OnMemoryPressure", 188),
        BindOnce(&AsyncMemoryPressureListenerRegistration::AsyncNotify, parent_,
                 level));
  }

 private:
  scoped_refptr<SequencedTaskRunner> listener_runner_;
  WeakPtr<AsyncMemoryPressureListenerRegistration> parent_;
  // Held in an optional so that it can be replaced in place. The observer list keeps its address,
  // so the proxy is not copyable.
  std::optional<MemoryPressureListenerRegistration> registration_;
};

AsyncMemoryPressureListenerRegistration::
    AsyncMemoryPressureListenerRegistration(const Location& creation_location,
                                            MemoryPressureListenerTag tag,
                                            MemoryPressureListener* listener)
    : listener_(listener), creation_location_(creation_location) {
  // Without a main-thread runner or a default runner on the current sequence, nothing is set up
  // and the listener is never notified.
  if (!MainThreadDefaultRunner::IsSet() ||
      !SequencedTaskRunner::HasThreadDefault()) {
    return;
  }
  main_thread_runner_ = MainThreadDefaultRunner::Get();
  // The proxy is created here but lives on the main thread. It leaves this object's ownership only
  // through the DeleteSoon in the destructor, on the same runner as Init.
  main_thread_ = std::make_unique<MainThread>();
  main_thread_runner_->PostTask(
      ListenerLocation("AsyncMemoryPressureListenerRegistration", 227),
      BindOnce(&MainThread::Init, Unretained(main_thread_.get()),
               weak_factory_.MakeWeakPtr(),
               SequencedTaskRunner::GetThreadDefault(), tag));
}

AsyncMemoryPressureListenerRegistration::
    ~AsyncMemoryPressureListenerRegistration() {
  if (main_thread_) {
    // The proxy is deleted on the main thread, where it registered.
    main_thread_runner_->DeleteSoon(
        ListenerLocation("~AsyncMemoryPressureListenerRegistration", 242),
        main_thread_.release());
  }
  // Invalidating the weak pointers turns AsyncNotify tasks that are already posted into no-ops.
  weak_factory_.InvalidateAll();
  main_thread_.reset();
  main_thread_runner_ = nullptr;
  listener_ = nullptr;
}

// Runs on the sequence that created the registration. It traces the level and the interned
// creation location before calling the listener.
void AsyncMemoryPressureListenerRegistration::AsyncNotify(
    MemoryPressureLevel level) {
  TRACE_EVENT("base", "AsyncNotify", [&](perfetto::EventContext& context) {
    perfetto::ProtoMessage* notification =
        context.event()->BeginNested(kMemoryPressureNotificationField);
    notification->AppendVarInt(1, static_cast<uint64_t>(level));
    notification->AppendVarInt(
        2, trace_event::InternSourceLocation(context, creation_location_));
  });
  // The listener is not owned, so it has to outlive this registration.
  listener_->set_last_level(level);
  listener_->OnMemoryPressure(level);
}

}  // namespace base

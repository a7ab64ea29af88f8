/*
 * Implements category gating, event recording and per-thread incremental state. A TracingSession
 * registers itself as the one running session under a process-wide lock, sets each registry row's
 * enabled byte from its category list, and zeroes them on Stop. Emit reads the row's byte without
 * the lock, builds the event, then appends it under the lock only if the running session owns that
 * same registry. Incremental state lives in thread_local storage and is rebuilt lazily once a
 * global generation counter, bumped at each session start and each clear, has moved.
 */
#include "deps/perfetto/track_event.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace perfetto {

namespace {

// Guards the running session and every session's recorded events.
std::mutex& SessionLock() {
  // Allocated once and never destroyed, so the lock stays usable during static destruction.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

TracingSession* g_running_session = nullptr;  // guarded by SessionLock()

bool GroupHasMember(std::string_view group,
                    const std::vector<std::string>& enabled) {
  // Checks each comma-separated member in turn: "alpha,beta" with {"beta"} misses "alpha", drops
  // that prefix, then finds "beta". A name without a comma is checked whole.
  while (true) {
    const size_t comma = group.find(',');
    const std::string_view member = group.substr(0, comma);
    if (std::find(enabled.begin(), enabled.end(), member) != enabled.end())
      return true;
    if (comma == std::string_view::npos) return false;
    group.remove_prefix(comma + 1);
  }
}

}  // namespace

// static
Flow Flow::FromPointer(const void* pointer) {
  return Flow{static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)) ^
              kFlowSalt};
}

// static
void TrackEvent::Emit(const CategoryRegistry& registry, size_t category,
                      EventType type, std::string_view name,
                      const EventArgs& args) {
  // Out-of-range or disabled rows return before anything is built.
  if (category >= registry.size() || !registry.IsEnabled(category)) return;
  // A track_uuid of 0 becomes the calling thread's track; the event is built before the lock is
  // taken so that only the push runs under it.
  RecordedEvent event{type, registry.at(category).name, std::string(name),
                      args.track_uuid ? args.track_uuid
                                      : CurrentThreadTrackUuid(),
                      args};
  std::lock_guard<std::mutex> hold(SessionLock());
  // Checked again under the lock because the session may have stopped after the byte was read; the
  // registry comparison drops events from any other registry.
  if (g_running_session && &g_running_session->registry_ == &registry)
    g_running_session->events_.push_back(std::move(event));
}

// Bumped when a session starts and whenever incremental state is cleared.
static std::atomic<uint64_t> g_incremental_generation{1};

IncrementalState::UserData* IncrementalState::GetUserData(
    const void* key) const {
  auto it = user_data_.find(key);
  return it == user_data_.end() ? nullptr : it->second.get();
}

void IncrementalState::SetUserData(const void* key,
                                   std::unique_ptr<UserData> data) {
  // Setting an existing key destroys its previous data.
  user_data_[key] = std::move(data);
}

// Both messages are top-level writers into the args' strings; they are finalized when the context
// is destroyed.
EventContext::EventContext(EventArgs& args, IncrementalState* state)
    : args_(args),
      state_(state),
      event_(&args.track_event_fields),
      interned_data_(&args.interned_data) {}

EventContext::~EventContext() = default;

// static
IncrementalState* TrackEvent::GetIncrementalState() {
  thread_local std::unique_ptr<IncrementalState> state;
  thread_local uint64_t generation = 0;
  const uint64_t current =
      g_incremental_generation.load(std::memory_order_acquire);
  // A rebuild destroys the state an earlier call returned, so callers must fetch again after a
  // clear.
  if (!state || generation != current) {
    state = std::make_unique<IncrementalState>();
    generation = current;
  }
  return state.get();
}

// static
void TracingSession::ClearIncrementalState() {
  // Only bumps the counter; each thread notices on its next GetIncrementalState.
  g_incremental_generation.fetch_add(1, std::memory_order_acq_rel);
}

// static
uint64_t TrackEvent::CurrentThreadTrackUuid() {
  // Thread tracks take small numbers; custom tracks pick their own uuids.
  static std::atomic<uint64_t> next_thread_track{1};
  // Initialized on a thread's first call, so threads get 1, 2, 3… in first-call order and keep
  // their number.
  thread_local const uint64_t track = next_thread_track.fetch_add(1);
  return track;
}

TracingSession::TracingSession(CategoryRegistry& registry,
                               std::vector<std::string> enabled_categories)
    : registry_(registry), enabled_categories_(std::move(enabled_categories)) {
  std::lock_guard<std::mutex> hold(SessionLock());
  // Overlapping sessions would fight over the enabled states.
  if (g_running_session) std::abort();
  g_running_session = this;
  running_ = true;
  // Starting a session clears incremental state, so no thread reuses state from an earlier
  // session.
  TracingSession::ClearIncrementalState();
  // Every row is written, so rows left on by an earlier session are turned off unless named again.
  for (size_t i = 0; i < registry_.size(); ++i) {
    const bool enabled =
        GroupHasMember(registry_.at(i).name, enabled_categories_);
    registry_.state_[i].store(enabled ? 1 : 0, std::memory_order_relaxed);
  }
}

TracingSession::~TracingSession() { Stop(); }

void TracingSession::Stop() {
  std::lock_guard<std::mutex> hold(SessionLock());
  // Stop can run twice, once explicitly and once from the destructor; the second call returns
  // here.
  if (!running_) return;
  running_ = false;
  for (size_t i = 0; i < registry_.size(); ++i)
    registry_.state_[i].store(0, std::memory_order_relaxed);
  // Later Emit calls find no session and are dropped; events_ stays readable.
  g_running_session = nullptr;
}

std::vector<RecordedEvent> TracingSession::ReadEvents() const {
  std::lock_guard<std::mutex> hold(SessionLock());
  // A copy taken under the lock, so it cannot interleave with concurrent Emit appends.
  return events_;
}

}  // namespace perfetto

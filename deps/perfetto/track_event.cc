#include "deps/perfetto/track_event.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

namespace perfetto {

namespace {

// Guards the running session and every session's recorded events.
std::mutex& SessionLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

TracingSession* g_running_session = nullptr;  // guarded by SessionLock()

bool GroupHasMember(std::string_view group,
                    const std::vector<std::string>& enabled) {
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
  if (category >= registry.size() || !registry.IsEnabled(category)) return;
  RecordedEvent event{type, registry.at(category).name, std::string(name),
                      args.track_uuid ? args.track_uuid
                                      : CurrentThreadTrackUuid(),
                      args};
  std::lock_guard<std::mutex> hold(SessionLock());
  if (g_running_session && &g_running_session->registry_ == &registry)
    g_running_session->events_.push_back(std::move(event));
}

// static
uint64_t TrackEvent::CurrentThreadTrackUuid() {
  // Thread tracks take small numbers; custom tracks pick their own uuids.
  static std::atomic<uint64_t> next_thread_track{1};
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
  for (size_t i = 0; i < registry_.size(); ++i) {
    const bool enabled =
        GroupHasMember(registry_.at(i).name, enabled_categories_);
    registry_.state_[i].store(enabled ? 1 : 0, std::memory_order_relaxed);
  }
}

TracingSession::~TracingSession() { Stop(); }

void TracingSession::Stop() {
  std::lock_guard<std::mutex> hold(SessionLock());
  if (!running_) return;
  running_ = false;
  for (size_t i = 0; i < registry_.size(); ++i)
    registry_.state_[i].store(0, std::memory_order_relaxed);
  g_running_session = nullptr;
}

std::vector<RecordedEvent> TracingSession::ReadEvents() const {
  std::lock_guard<std::mutex> hold(SessionLock());
  return events_;
}

}  // namespace perfetto

// A small track-event client: an embedder's category table with enabled
// states, slices, instants and counters on tracks, flows between events,
// typed event fields and interned data in the trace's wire format, per-thread
// interning state, and an in-process recording session. Tracing is off
// (every category disabled) until a session starts.
#ifndef DEPS_PERFETTO_TRACK_EVENT_H_
#define DEPS_PERFETTO_TRACK_EVENT_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "deps/perfetto/proto_writer.h"

namespace perfetto {

// One row of a category table. A group row names several categories
// separated by commas ("a,b"); it is enabled while any member is.
struct Category {
  const char* name;
  const char* description;
  const char* tags[4];
};

// An embedder's category table with one enabled-state byte per row, which
// the trace macros read before doing anything else.
class CategoryRegistry {
 public:
  constexpr CategoryRegistry(const Category* categories, size_t count,
                             std::atomic<uint8_t>* state)
      : categories_(categories), count_(count), state_(state) {}

  size_t size() const { return count_; }
  const Category& at(size_t index) const { return categories_[index]; }
  bool IsEnabled(size_t index) const {
    return state_[index].load(std::memory_order_relaxed) != 0;
  }

 private:
  friend class TracingSession;
  const Category* categories_;
  size_t count_;
  std::atomic<uint8_t>* state_;
};

// Track-event types, numbered as in the trace format.
enum class EventType {
  kSliceBegin = 1,
  kSliceEnd = 2,
  kInstant = 3,
  kCounter = 4,
};

// A flow links events across threads and tracks by a shared identifier.
struct Flow {
  uint64_t id;

  // The identifier as given; the caller keeps it unique in the process.
  static constexpr Flow ProcessScoped(uint64_t id) { return Flow{id}; }
  // An identifier derived from an object's address.
  static Flow FromPointer(const void* pointer);
};

// Mixed into pointer-derived flow identifiers so that they do not collide
// with small process-scoped ones.
inline constexpr uint64_t kFlowSalt = 0x5CA1AB1E0DDBA11ull;

using AnnotationValue =
    std::variant<bool, int64_t, uint64_t, double, std::string>;

struct DebugAnnotation {
  std::string name;
  AnnotationValue value;

  friend bool operator==(const DebugAnnotation&,
                         const DebugAnnotation&) = default;
};

// What an event carries besides its category, type and name.
struct EventArgs {
  // 0 is the emitting thread's own track.
  uint64_t track_uuid = 0;
  std::vector<uint64_t> flow_ids;
  std::vector<uint64_t> terminating_flow_ids;
  std::vector<DebugAnnotation> annotations;
  // The value of a counter event.
  double counter_value = 0;
  // Typed TrackEvent fields in wire format, written through an EventContext.
  std::string track_event_fields;
  // The InternedData entries that the event's packet carries.
  std::string interned_data;

  EventArgs& AddFlow(Flow flow) {
    flow_ids.push_back(flow.id);
    return *this;
  }
  EventArgs& AddTerminatingFlow(Flow flow) {
    terminating_flow_ids.push_back(flow.id);
    return *this;
  }
  EventArgs& Annotate(std::string name, AnnotationValue value) {
    annotations.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

// An event as a session recorded it.
struct RecordedEvent {
  EventType type;
  std::string category;
  std::string name;  // empty for a slice end
  uint64_t track_uuid;
  EventArgs args;
};

// Maps values to interned identifiers (iids): a new value gets the count of
// values before it plus one, so iids start at 1.
template <typename Key>
class InternedIndex {
 public:
  // The value's iid, and whether this call admitted it.
  std::pair<uint64_t, bool> Intern(const Key& key) {
    auto [it, inserted] = entries_.emplace(key, entries_.size() + 1);
    return {it->second, inserted};
  }
  size_t size() const { return entries_.size(); }

 private:
  std::map<Key, uint64_t> entries_;
};

// What one thread's events of one session share: interning indexes and the
// embedder's data. It is dropped, and iids restart, whenever the session
// clears incremental state.
class IncrementalState {
 public:
  struct SourceLocation {
    std::string function_name;
    std::string file_name;
    int line_number;
    auto operator<=>(const SourceLocation&) const = default;
  };
  class UserData {
   public:
    virtual ~UserData() = default;
  };

  InternedIndex<SourceLocation> source_locations;
  InternedIndex<std::string> log_message_bodies;

  // Embedder data under a key of the embedder's choice; none when unset.
  UserData* GetUserData(const void* key) const;
  void SetUserData(const void* key, std::unique_ptr<UserData> data);

 private:
  std::map<const void*, std::unique_ptr<UserData>> user_data_;
};

// What an argument-filling function may write into while one event is
// emitted: the typed fields of the event and its packet's interned data.
class EventContext {
 public:
  EventContext(EventArgs& args, IncrementalState* state);
  EventContext(const EventContext&) = delete;
  EventContext& operator=(const EventContext&) = delete;
  ~EventContext();

  EventArgs& args() { return args_; }
  ProtoMessage* event() { return &event_; }
  ProtoMessage* GetInternedData() { return &interned_data_; }
  IncrementalState* GetIncrementalState() { return state_; }

 private:
  EventArgs& args_;
  IncrementalState* state_;
  ProtoMessage event_;
  ProtoMessage interned_data_;
};

class TrackEvent {
 public:
  // Records the event into the running session when the category of the
  // registry is enabled in it; otherwise does nothing.
  static void Emit(const CategoryRegistry& registry, size_t category,
                   EventType type, std::string_view name,
                   const EventArgs& args = EventArgs());

  // The calling thread's own track.
  static uint64_t CurrentThreadTrackUuid();

  // The calling thread's incremental state for the running session, made
  // fresh after every clearing.
  static IncrementalState* GetIncrementalState();
};

// Records the events of the named categories of one registry from its start
// until it stops or goes away. One session runs at a time.
class TracingSession {
 public:
  TracingSession(CategoryRegistry& registry,
                 std::vector<std::string> enabled_categories);
  TracingSession(const TracingSession&) = delete;
  TracingSession& operator=(const TracingSession&) = delete;
  ~TracingSession();

  // Disables the categories again; the recorded events stay readable.
  void Stop();

  std::vector<RecordedEvent> ReadEvents() const;

  // Drops every thread's incremental state: later events intern afresh.
  static void ClearIncrementalState();

 private:
  friend class TrackEvent;

  CategoryRegistry& registry_;
  std::vector<std::string> enabled_categories_;
  bool running_ = false;
  std::vector<RecordedEvent> events_;  // guarded by the session lock
};

}  // namespace perfetto

#endif  // DEPS_PERFETTO_TRACK_EVENT_H_

// A thread's type stands for its scheduling priority. A thread asks for a
// type with SetCurrentThreadType; votes (ThreadTypeVote) may raise it above
// that while they are held. The effective type is the higher of the request
// and the highest vote, and is what the platform is told.
#ifndef BASE_THREADING_THREAD_TYPE_H_
#define BASE_THREADING_THREAD_TYPE_H_

#include <cstdint>

namespace base {

// Ordered from lowest to highest priority. Other values stop the process
// where a type is applied.
enum class ThreadType : int32_t {
  kBackground = 0,
  kUtility = 1,
  kDefault = 2,
  kRaised = 3,
  kHigh = 4,
  kTimeCritical = 5,
  kMaxValue = kTimeCritical,
};

// Records |type| as the current thread's request and applies the effective
// type when it changed.
void SetCurrentThreadType(ThreadType type);

// The current thread's effective type; kDefault when none was ever applied.
ThreadType CurrentThreadType();

namespace internal {
struct ThreadTypeState;
}

// Raises the current thread to at least |type| while it lives.
class [[nodiscard]] ThreadTypeVote {
 public:
  explicit ThreadTypeVote(ThreadType type);
  ThreadTypeVote(const ThreadTypeVote&) = delete;
  ThreadTypeVote& operator=(const ThreadTypeVote&) = delete;
  // Leaves |other| empty: it withdraws nothing.
  ThreadTypeVote(ThreadTypeVote&& other) noexcept;
  ThreadTypeVote& operator=(ThreadTypeVote&&) = delete;
  // Withdraws the vote; the thread falls back to its request, or to
  // kDefault when it made none.
  ~ThreadTypeVote();

 private:
  ThreadType type_;
  internal::ThreadTypeState* state_;
};

}  // namespace base

#endif  // BASE_THREADING_THREAD_TYPE_H_

// Which sequence and which task the current thread is running. The task
// scheduler installs a TaskScope around every task it runs; code that must
// stay on one sequence compares tokens.
#ifndef BASE_SEQUENCE_TOKEN_H_
#define BASE_SEQUENCE_TOKEN_H_

#include <cstdint>

namespace base {

class SequenceToken {
 public:
  // The invalid token.
  constexpr SequenceToken() = default;

  // A token no other call has returned in this process; the first is 0.
  static SequenceToken Create();
  // The current thread's token. A thread that has none gets a new one,
  // which it keeps.
  static SequenceToken GetForCurrentThread();

  bool IsValid() const { return token_ != kInvalidToken; }
  int32_t ToInternalValue() const { return token_; }

  // Equal and valid: two invalid tokens never name the same sequence.
  bool operator==(const SequenceToken& other) const {
    return token_ == other.token_ && IsValid();
  }

 private:
  friend class TaskScope;
  static constexpr int32_t kInvalidToken = -1;

  explicit constexpr SequenceToken(int32_t token) : token_(token) {}

  int32_t token_ = kInvalidToken;
};

// Names one run of a task.
class TaskToken {
 public:
  constexpr TaskToken() = default;

  // The token of the task the current thread runs; invalid outside tasks.
  static TaskToken GetForCurrentThread();

  bool IsValid() const { return token_ != kInvalidToken; }
  int32_t ToInternalValue() const { return token_; }

  bool operator==(const TaskToken& other) const {
    return token_ == other.token_ && IsValid();
  }

 private:
  friend class TaskScope;
  static constexpr int32_t kInvalidToken = -1;

  static TaskToken Create();
  explicit constexpr TaskToken(int32_t token) : token_(token) {}

  int32_t token_ = kInvalidToken;
};

// Whether the task the current thread runs is bound to its thread, and
// whether it runs synchronously on behalf of another sequence.
bool CurrentTaskIsThreadBound();
bool CurrentTaskIsRunningSynchronously();

// Marks the current thread as running a new task of |sequence_token| for the
// scope's life; the previous tokens and flags come back afterwards.
class [[nodiscard]] TaskScope {
 public:
  TaskScope(SequenceToken sequence_token, bool is_thread_bound,
            bool is_running_synchronously = false);
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope();

 private:
  const TaskToken previous_task_token_;
  const SequenceToken previous_sequence_token_;
  const bool previous_is_thread_bound_;
  const bool previous_is_running_synchronously_;
};

}  // namespace base

#endif  // BASE_SEQUENCE_TOKEN_H_

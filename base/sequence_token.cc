/*
 * Hands out process-wide sequence and task ids from relaxed atomic counters, and keeps per-thread
 * records of the current sequence, task, and task flags. TaskScope saves those records in its
 * constructor, installs the new task's values, and puts the saved ones back in its destructor, so
 * scopes must nest.
 */
#include "base/sequence_token.h"

#include <atomic>

namespace base {

namespace {

std::atomic<int32_t> g_sequence_token_generator{0};
std::atomic<int32_t> g_task_token_generator{0};

thread_local SequenceToken t_current_sequence_token;
thread_local TaskToken t_current_task_token;
thread_local bool t_current_task_is_thread_bound = false;
thread_local bool t_current_task_is_running_synchronously = false;

}  // namespace

// static
SequenceToken SequenceToken::Create() {
  // Relaxed ordering suffices: fetch_add alone makes every value distinct, and nothing else is
  // published with it.
  return SequenceToken(
      g_sequence_token_generator.fetch_add(1, std::memory_order_relaxed));
}

// static
SequenceToken SequenceToken::GetForCurrentThread() {
  // Lazily assigned: the first call on a thread creates a token, and later calls return that same
  // token.
  if (!t_current_sequence_token.IsValid())
    t_current_sequence_token = Create();
  return t_current_sequence_token;
}

// static
TaskToken TaskToken::Create() {
  return TaskToken(
      g_task_token_generator.fetch_add(1, std::memory_order_relaxed));
}

// static
TaskToken TaskToken::GetForCurrentThread() { return t_current_task_token; }

bool CurrentTaskIsThreadBound() { return t_current_task_is_thread_bound; }

bool CurrentTaskIsRunningSynchronously() {
  return t_current_task_is_running_synchronously;
}

TaskScope::TaskScope(SequenceToken sequence_token, bool is_thread_bound,
                     bool is_running_synchronously)
    : previous_task_token_(t_current_task_token),
      // A thread without a sequence gets one now, so that it finds the same
      // token again once the task is over.
      previous_sequence_token_(SequenceToken::GetForCurrentThread()),
      previous_is_thread_bound_(t_current_task_is_thread_bound),
      previous_is_running_synchronously_(
          t_current_task_is_running_synchronously) {
  // Each scope gets a fresh task token, so nested tasks tell themselves apart.
  t_current_task_token = TaskToken::Create();
  t_current_sequence_token = sequence_token;
  t_current_task_is_thread_bound = is_thread_bound;
  t_current_task_is_running_synchronously = is_running_synchronously;
}

TaskScope::~TaskScope() {
  // Restoring the saved values lets an outer scope see its own task again after an inner one ends.
  t_current_task_token = previous_task_token_;
  t_current_sequence_token = previous_sequence_token_;
  t_current_task_is_thread_bound = previous_is_thread_bound_;
  t_current_task_is_running_synchronously = previous_is_running_synchronously_;
}

}  // namespace base

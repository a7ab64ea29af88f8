#include "deps/crashpad/annotation.h"

namespace crashpad {

namespace {

// The process information record that a crash handler finds first.
struct ProcessInfo {
  std::atomic<AnnotationList*> annotations{nullptr};
};

constinit ProcessInfo g_process_info;

}  // namespace

void Annotation::SetSize(uint32_t size) {
  size_.store(size, std::memory_order_release);
  if (!linked_.load(std::memory_order_acquire))
    AnnotationList::Register()->Add(this);
}

// static
AnnotationList* AnnotationList::Get() {
  return g_process_info.annotations.load(std::memory_order_acquire);
}

// static
AnnotationList* AnnotationList::Register() {
  AnnotationList* list = Get();
  if (list) return list;
  // Never freed: the handler may read it until the process ends.
  auto* created = new AnnotationList;
  if (g_process_info.annotations.compare_exchange_strong(
          list, created, std::memory_order_acq_rel)) {
    return created;
  }
  delete created;  // another thread registered first
  return list;
}

void AnnotationList::Add(Annotation* annotation) {
  bool expected = false;
  if (!annotation->linked_.compare_exchange_strong(expected, true,
                                                   std::memory_order_acq_rel)) {
    return;
  }
  Annotation* head = head_.load(std::memory_order_relaxed);
  do {
    annotation->next_.store(head, std::memory_order_relaxed);
  } while (!head_.compare_exchange_weak(
      head, annotation, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace crashpad

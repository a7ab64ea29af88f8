// The process's crash-reporting information record: what a crash handler
// looks up first in a crashed process. Here it carries the simple
// annotations, a dictionary that lives until the process ends.
#ifndef DEPS_CRASHPAD_CLIENT_CRASHPAD_INFO_H_
#define DEPS_CRASHPAD_CLIENT_CRASHPAD_INFO_H_

#include <atomic>

namespace crashpad {

class SimpleStringDictionary;

class CrashpadInfo {
 public:
  // The process's record; it exists from the start.
  static CrashpadInfo* GetCrashpadInfo();

  // The dictionary is not owned and must outlive every reader; null
  // unpublishes it.
  void set_simple_annotations(SimpleStringDictionary* simple_annotations) {
    simple_annotations_.store(simple_annotations, std::memory_order_release);
  }
  SimpleStringDictionary* simple_annotations() const {
    return simple_annotations_.load(std::memory_order_acquire);
  }

 private:
  std::atomic<SimpleStringDictionary*> simple_annotations_{nullptr};
};

}  // namespace crashpad

#endif  // DEPS_CRASHPAD_CLIENT_CRASHPAD_INFO_H_

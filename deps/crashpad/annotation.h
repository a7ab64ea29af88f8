// Annotations: named values in the process's memory that a crash handler
// reads out of a crashed process. An annotation joins the process-wide
// annotation list the first time its value is set and stays listed for the
// life of the process, so only objects that live that long may be linked.
#ifndef DEPS_CRASHPAD_ANNOTATION_H_
#define DEPS_CRASHPAD_ANNOTATION_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace crashpad {

class Annotation {
 public:
  enum class Type : uint16_t {
    kInvalid = 0,
    kString = 1,
  };

  // `name` and `value` are not copied: both must outlive the annotation.
  constexpr Annotation(Type type, const char* name, void* value)
      : name_(name), type_(type), value_(value) {}
  Annotation(const Annotation&) = delete;
  Annotation& operator=(const Annotation&) = delete;

  const char* name() const { return name_; }
  Type type() const { return type_; }
  const void* value() const { return value_; }
  // The number of value bytes in use.
  uint32_t size() const { return size_.load(std::memory_order_acquire); }
  bool is_linked() const { return linked_.load(std::memory_order_acquire); }
  // The annotation listed before this one; null at the end of the list.
  Annotation* next() const { return next_.load(std::memory_order_acquire); }

  // Sets the number of value bytes in use. The first call, also with 0,
  // links the annotation into the process's annotation list.
  void SetSize(uint32_t size);

 private:
  friend class AnnotationList;

  const char* const name_;
  const Type type_;
  void* const value_;
  std::atomic<uint32_t> size_{0};
  std::atomic<bool> linked_{false};
  std::atomic<Annotation*> next_{nullptr};
};

// A text annotation whose value buffer of `MaxSize` bytes is part of the
// object. Values are cut to the buffer at a byte boundary and carry no
// terminator.
template <uint32_t MaxSize>
class StringAnnotation : public Annotation {
 public:
  static_assert(MaxSize > 0);
  static constexpr uint32_t kMaxSize = MaxSize;

  explicit constexpr StringAnnotation(const char* name)
      : Annotation(Type::kString, name, value_) {}

  void Set(std::string_view value) {
    const uint32_t length =
        static_cast<uint32_t>(std::min<size_t>(value.size(), MaxSize));
    // An empty view may have no characters behind it at all.
    if (length) std::memcpy(value_, value.data(), length);
    SetSize(length);
  }
  void Clear() { SetSize(0); }
  std::string_view GetValue() const { return {value_, size()}; }

 private:
  char value_[MaxSize] = {};
};

// The process's list of annotations, newest first. Pushing is lock-free and
// safe from any thread; the list never shrinks.
class AnnotationList {
 public:
  AnnotationList() = default;
  AnnotationList(const AnnotationList&) = delete;
  AnnotationList& operator=(const AnnotationList&) = delete;

  // The process's list, or null while none has been registered.
  static AnnotationList* Get();
  // The process's list, created in the process information record when
  // absent.
  static AnnotationList* Register();

  // Pushes the annotation at the head; one that is already linked stays
  // where it is.
  void Add(Annotation* annotation);

  Annotation* head() const { return head_.load(std::memory_order_acquire); }

 private:
  std::atomic<Annotation*> head_{nullptr};
};

}  // namespace crashpad

#endif  // DEPS_CRASHPAD_ANNOTATION_H_

// Writes structured values into a DebugAnnotation message: a dictionary
// is a run of dict_entries (field 11), each a nested annotation with its
// key as name (field 10) and its value in the field of its type.
#ifndef DEPS_PERFETTO_TRACED_VALUE_H_
#define DEPS_PERFETTO_TRACED_VALUE_H_

#include <cstdint>
#include <string_view>

#include "deps/perfetto/proto_writer.h"

namespace perfetto {

// DebugAnnotation field numbers.
inline constexpr uint32_t kDebugAnnotationBoolValue = 2;
inline constexpr uint32_t kDebugAnnotationUintValue = 3;
inline constexpr uint32_t kDebugAnnotationIntValue = 4;
inline constexpr uint32_t kDebugAnnotationDoubleValue = 5;
inline constexpr uint32_t kDebugAnnotationStringValue = 6;
inline constexpr uint32_t kDebugAnnotationLegacyJsonValue = 9;
inline constexpr uint32_t kDebugAnnotationName = 10;
inline constexpr uint32_t kDebugAnnotationDictEntries = 11;

class TracedDictionary {
 public:
  explicit TracedDictionary(ProtoMessage* annotation)
      : annotation_(annotation) {}

  void Add(std::string_view key, std::string_view value) {
    Entry(key)->AppendString(kDebugAnnotationStringValue, value);
  }
  void Add(std::string_view key, const char* value) {
    Add(key, std::string_view(value ? value : ""));
  }
  void Add(std::string_view key, int64_t value) {
    Entry(key)->AppendSignedVarInt(kDebugAnnotationIntValue, value);
  }
  void Add(std::string_view key, int value) { Add(key, int64_t{value}); }
  void Add(std::string_view key, bool value) {
    Entry(key)->AppendVarInt(kDebugAnnotationBoolValue, value ? 1 : 0);
  }

 private:
  ProtoMessage* Entry(std::string_view key) {
    ProtoMessage* entry = annotation_->BeginNested(kDebugAnnotationDictEntries);
    entry->AppendString(kDebugAnnotationName, key);
    return entry;
  }

  ProtoMessage* annotation_;
};

// The value slot of one annotation; written once.
class TracedValue {
 public:
  explicit TracedValue(ProtoMessage* annotation) : annotation_(annotation) {}

  TracedDictionary WriteDictionary() && {
    return TracedDictionary(annotation_);
  }
  void WriteString(std::string_view value) && {
    annotation_->AppendString(kDebugAnnotationStringValue, value);
  }
  void WriteInt64(int64_t value) && {
    annotation_->AppendSignedVarInt(kDebugAnnotationIntValue, value);
  }

  ProtoMessage* annotation() const { return annotation_; }

 private:
  ProtoMessage* annotation_;
};

}  // namespace perfetto

#endif  // DEPS_PERFETTO_TRACED_VALUE_H_

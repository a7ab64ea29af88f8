#include "base/json/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <double-conversion/double-to-string.h>

#include "base/check.h"
#include "base/json/string_escape.h"

namespace base {

namespace {

constexpr char kPrettyPrintLineEnding[] = "\r\n";

// The shortest text that reads back as the same double, in the form of
// NumberToString (which would cost a string per number here).
const double_conversion::DoubleToStringConverter& DoubleConverter() {
  static const double_conversion::DoubleToStringConverter converter(
      double_conversion::DoubleToStringConverter::EMIT_POSITIVE_EXPONENT_SIGN,
      /*infinity_symbol=*/nullptr, /*nan_symbol=*/nullptr,
      /*exponent_character=*/'e', /*decimal_in_shortest_low=*/-6,
      /*decimal_in_shortest_high=*/12,
      /*max_leading_padding_zeroes_in_precision_mode=*/0,
      /*max_trailing_padding_zeroes_in_precision_mode=*/0,
      /*min_exponent_width=*/0);
  return converter;
}

class Writer {
 public:
  Writer(uint32_t options, std::string* json, size_t max_depth)
      : omit_binary_values_(options & JsonWriter::kOmitBinaryValues),
        omit_double_type_preservation_(options &
                                       JsonWriter::kOmitDoubleTypePreservation),
        pretty_print_(options & JsonWriter::kPrettyPrint),
        json_(json),
        max_depth_(max_depth) {}

  bool pretty_print() const { return pretty_print_; }

  // Works on a Value as well as on a ValueView: members and elements are
  // written straight from the tree, without a view or a copy of each.
  template <typename Node>
  bool BuildJson(const Node& node, size_t depth) {
    switch (node.type()) {
      case Value::Type::NONE:
        json_->append("null", 4);
        return true;
      case Value::Type::BOOLEAN:
        if (node.GetBool()) {
          json_->append("true", 4);
        } else {
          json_->append("false", 5);
        }
        return true;
      case Value::Type::INTEGER:
        AppendInteger(node.GetInt());
        return true;
      case Value::Type::DOUBLE:
        AppendDouble(node.GetDouble());
        return true;
      case Value::Type::STRING:
        // Malformed UTF-8 is written as U+FFFD; the text is still JSON.
        EscapeJSONString(node.GetString(), true, json_);
        return true;
      case Value::Type::BINARY:
        return omit_binary_values_;
      case Value::Type::DICT:
        return BuildDict(node.GetDict(), depth);
      case Value::Type::LIST:
        return BuildList(node.GetList(), depth);
    }
    NOTREACHED();
    return false;
  }

 private:
  // Counts a container in; false when it nests too deep.
  bool EnterContainer() {
    ++nesting_;
    if (nesting_ >= max_depth_) {
      --nesting_;
      return false;
    }
    return true;
  }

  bool Skipped(const Value& value) const {
    return omit_binary_values_ && value.is_blob();
  }

  template <typename Integer>
  void AppendInteger(Integer value) {
    char buffer[24];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof(buffer), value);
    json_->append(buffer, result.ptr);
  }

  void AppendDouble(double value) {
    // The largest double below 2^63.
    constexpr double kMaxBelowTwoTo63 = 9223372036854774784.0;
    if (omit_double_type_preservation_ && std::trunc(value) == value &&
        value >= -9223372036854775808.0 && value <= kMaxBelowTwoTo63) {
      AppendInteger(static_cast<int64_t>(value));
      return;
    }
    // Room for a leading "0" and a trailing ".0" besides the shortest form
    // (at most 25 characters).
    char buffer[40];
    double_conversion::StringBuilder builder(buffer + 1, sizeof(buffer) - 4);
    if (!DoubleConverter().ToShortest(value, &builder)) {
      // Only a view can hold a number without a shortest form (infinity or
      // not a number); it has always come out as zero.
      json_->append("0.0", 3);
      return;
    }
    const size_t length = static_cast<size_t>(builder.position());
    builder.Finalize();
    std::string_view text(buffer + 1, length);
    // JSON wants a digit before the point.
    if (text[0] == '.') {
      buffer[0] = '0';
      text = std::string_view(buffer, length + 1);
    } else if (text.size() > 1 && text[0] == '-' && text[1] == '.') {
      buffer[0] = '-';
      buffer[1] = '0';
      text = std::string_view(buffer, length + 1);
    }
    json_->append(text);
    // Keep the double type when read back: "1" would come back an integer.
    if (text.find_first_of(".eE") == std::string_view::npos) {
      json_->append(".0", 2);
    }
  }

  void Indent(size_t depth) { json_->append(3 * depth, ' '); }

  bool BuildDict(const Value::Dict& dict, size_t depth) {
    if (!EnterContainer()) return false;
    json_->push_back('{');
    if (pretty_print_) json_->append(kPrettyPrintLineEnding);
    bool result = true;
    bool first = true;
    for (const auto [key, value] : dict) {
      if (Skipped(value)) continue;
      if (!first) {
        json_->push_back(',');
        if (pretty_print_) json_->append(kPrettyPrintLineEnding);
      }
      first = false;
      if (pretty_print_) Indent(depth + 1);
      EscapeJSONString(key, true, json_);
      json_->push_back(':');
      if (pretty_print_) json_->push_back(' ');
      if (!BuildJson(value, depth + 1)) result = false;
    }
    if (pretty_print_) {
      if (!first) json_->append(kPrettyPrintLineEnding);
      Indent(depth);
    }
    json_->push_back('}');
    --nesting_;
    return result;
  }

  bool BuildList(const Value::List& list, size_t depth) {
    if (!EnterContainer()) return false;
    json_->push_back('[');
    if (pretty_print_) json_->push_back(' ');
    bool result = true;
    bool first = true;
    for (const Value& value : list) {
      // The comma depends on what was written, not on the index, so that a
      // skipped first element leaves no leading comma.
      if (Skipped(value)) continue;
      if (!first) {
        json_->push_back(',');
        if (pretty_print_) json_->push_back(' ');
      }
      first = false;
      if (!BuildJson(value, depth)) result = false;
    }
    if (pretty_print_) json_->push_back(' ');
    json_->push_back(']');
    --nesting_;
    return result;
  }

  const bool omit_binary_values_;
  const bool omit_double_type_preservation_;
  const bool pretty_print_;
  std::string* const json_;
  const size_t max_depth_;
  size_t nesting_ = 0;
};

}  // namespace

// static
bool JsonWriter::WriteWithOptions(ValueView value, uint32_t options,
                                  std::string* json, size_t max_depth) {
  CHECK_LE(max_depth, kMaxMaximumDepth);
  json->clear();
  if (json->capacity() < 1024) json->reserve(1024);
  Writer writer(options, json, max_depth);
  const bool result = writer.BuildJson(value, 0);
  if (writer.pretty_print()) json->append(kPrettyPrintLineEnding);
  return result;
}

// static
std::string JsonWriter::WriteWithOptionsOrEmpty(ValueView value,
                                                uint32_t options,
                                                size_t max_depth) {
  std::string json;
  if (!WriteWithOptions(value, options, &json, max_depth)) json.clear();
  return json;
}

std::optional<std::string> WriteJson(ValueView value, size_t max_depth) {
  std::string json;
  if (!JsonWriter::WriteWithOptions(value, 0, &json, max_depth)) {
    return std::nullopt;
  }
  return json;
}

}  // namespace base

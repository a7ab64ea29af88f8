// JSON text from outside: every combination of the reader's leniencies, and
// the writer's output read back as the same value.
//
// Input: the first byte chooses the options (bits 0-5 the reader's
// leniencies, bit 6 pretty printing, bit 7 a small nesting bound); the rest
// is the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/values.h"
#include "fuzz/fuzz_check.h"

namespace {

constexpr uint32_t kAllReaderOptions =
    base::kJsonAllowTrailingCommas | base::kJsonReplaceInvalidCharacters |
    base::kJsonAllowComments | base::kJsonAllowVertTab |
    base::kJsonAllowXEscapes | base::kJsonAllowNewlinesInStrings;

// The deepest nesting that the small bound lets through.
constexpr size_t kSmallDepth = 5;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  const uint32_t reader_options = choice & kAllReaderOptions;
  const bool pretty = choice & 0x40;
  const bool small_depth = choice & 0x80;
  const std::string_view text(reinterpret_cast<const char*>(data + 1),
                              size - 1);

  base::JsonReader::Result result =
      small_depth
          ? base::JsonReader::Decode(text, reader_options, kSmallDepth)
          : base::JsonReader::ReadAndReturnValueWithError(text, reader_options);
  if (!result.has_value()) {
    // A refusal says where, within the text.
    const base::JsonReader::Error& error = result.error();
    FUZZ_CHECK(!error.message.empty());
    FUZZ_CHECK(error.line >= -1 && error.column >= -1);
    return 0;
  }

  // What was read is written back, and the text reads as the same value
  // with no leniency at all: the writer produces strict JSON.
  const base::Value& value = result.value();
  const uint32_t writer_options = pretty ? base::JsonWriter::kPrettyPrint : 0;
  std::string written;
  FUZZ_CHECK(
      base::JsonWriter::WriteWithOptions(value, writer_options, &written));
  base::JsonReader::Result again =
      base::JsonReader::ReadAndReturnValueWithError(written,
                                                    base::kJsonParseRfc);
  if (!again.has_value()) {
    std::fprintf(stderr, "written: %s\nrefused: %s\n", written.c_str(),
                 again.error().message.c_str());
  }
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again.value() == value);

  // Writing is deterministic: the value read back writes the same text.
  std::string rewritten;
  FUZZ_CHECK(base::JsonWriter::WriteWithOptions(again.value(), writer_options,
                                                &rewritten));
  FUZZ_CHECK(rewritten == written);
  return 0;
}

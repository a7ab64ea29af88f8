// Measures the JSON reader and writer against RapidJSON on the same inputs
// in the same run: each repetition alternates the two sides (the order
// flipping from one repetition to the next), and the medians and their
// ratio are printed.
//
//   json_bench [--reps N] [--min-ms M]
//
// Reading: JsonReader (text to a base::Value tree) against a RapidJSON
// Document parse (text to its DOM), both validating UTF-8 and rounding
// numbers correctly, as ours always does. Writing: JsonWriter (a Value tree
// to compact text) against RapidJSON's Writer over the Document read from
// the same text.
//
// The inputs are made here: a preferences-like document with nested
// dictionaries, a large list of numbers and strings, deep nesting, and text
// full of escapes and non-ASCII characters.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/values.h"
#include "tools/bench/bench_util.h"

namespace {

using bench::Clock;

using bench::Median;

// A small deterministic generator, so that every run measures the same
// documents.
class Random {
 public:
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// An installer's preferences: distribution settings, per-profile sections
// with nested dictionaries, lists of URLs and flags. About 300 KB.
std::string MakePreferences() {
  Random random;
  std::string json = "{\"distribution\":{";
  json += "\"skip_first_run_ui\":true,\"show_welcome_page\":false,";
  json += "\"import_search_engine\":true,\"import_history\":false,";
  json += "\"create_all_shortcuts\":true,\"do_not_launch_browser\":false,";
  json += "\"make_default_browser\":true,\"verbose_logging\":false,";
  json += "\"msi\":false,\"system_level\":true,\"ping_delay\":60,";
  json += "\"program_files_dir\":\"C:\\\\Program Files\\\\Quisk\\\\Browser\"";
  json += "},\"first_run_tabs\":[";
  for (int i = 0; i < 20; ++i) {
    if (i) json += ",";
    json += Quoted("https://start.example.org/welcome/page" +
                   std::to_string(i) + "?lang=en-GB&ref=setup");
  }
  json += "],\"profiles\":{";
  for (int p = 0; p < 400; ++p) {
    if (p) json += ",";
    json += Quoted("Profile " + std::to_string(p)) + ":{";
    json += "\"name\":" + Quoted("Person " + std::to_string(p)) + ",";
    json += "\"avatar_index\":" + std::to_string(random.Below(56)) + ",";
    json += "\"is_using_default_name\":" +
            std::string(random.Below(2) ? "true" : "false") + ",";
    json +=
        "\"last_used\":" + std::to_string(1700000000 + random.Below(1 << 24)) +
        ",";
    json += "\"zoom_level\":" + std::to_string(random.Below(400) / 100.0) + ",";
    json += "\"browser\":{\"window_placement\":{\"bottom\":" +
            std::to_string(600 + random.Below(400)) +
            ",\"left\":" + std::to_string(random.Below(200)) +
            ",\"maximized\":false,\"right\":" +
            std::to_string(800 + random.Below(800)) +
            ",\"top\":" + std::to_string(random.Below(100)) +
            ",\"work_area_bottom\":1040,\"work_area_left\":0,"
            "\"work_area_right\":1920,\"work_area_top\":0}},";
    json +=
        "\"download\":{\"default_directory\":" +
        Quoted("C:\\\\Users\\\\person" + std::to_string(p) + "\\\\Downloads") +
        ",\"prompt_for_download\":false},";
    json += "\"extensions\":{\"settings\":{";
    for (int e = 0; e < 3; ++e) {
      if (e) json += ",";
      std::string id;
      for (int k = 0; k < 32; ++k)
        id += static_cast<char>('a' + random.Below(16));
      json += Quoted(id) + ":{\"active_permissions\":{\"api\":[\"storage\","
                           "\"tabs\",\"alarms\"]},\"location\":1,"
                           "\"state\":1,\"was_installed_by_default\":false}";
    }
    json += "}},\"session\":{\"restore_on_startup\":1,\"startup_urls\":[";
    json += Quoted("https://news.example.com/") + "," +
            Quoted("https://mail.example.com/inbox") + "]}}";
  }
  json += "}}";
  return json;
}

// A list of 100,000 numbers (integers, large integers, fractions) and short
// strings, as a metrics or download log would hold.
std::string MakeNumbersAndStrings() {
  Random random;
  std::string json = "[";
  for (int i = 0; i < 100000; ++i) {
    if (i) json += ",";
    switch (random.Below(4)) {
    case 0:
      json += std::to_string(static_cast<int>(random.Next()) / 7);
      break;
    case 1:
      json += std::to_string(static_cast<uint64_t>(random.Next()) << 20);
      break;
    case 2: {
      char buffer[32];
      snprintf(buffer, sizeof(buffer), "%.17g",
               random.Next() / 65536.0 - 30000.0);
      json += buffer;
      break;
    }
    default:
      json += Quoted("item-" + std::to_string(random.Below(1000000)));
      break;
    }
  }
  json += "]";
  return json;
}

// 2,000 chains of 120 levels of alternating lists and dictionaries, near the
// reader's nesting bound.
std::string MakeDeepNesting() {
  std::string json = "[";
  for (int chain = 0; chain < 2000; ++chain) {
    if (chain) json += ",";
    for (int level = 0; level < 60; ++level) json += "{\"k\":[";
    json += std::to_string(chain);
    for (int level = 0; level < 60; ++level) json += "]}";
  }
  json += "]";
  return json;
}

// Dictionaries of text with quotes, control characters, \u escapes,
// surrogate pairs and raw UTF-8 in two, three and four bytes.
std::string MakeEscapesAndNonAscii() {
  static const char* const kPieces[] = {
      "plain words ",
      "\\\"quoted\\\" ",
      "tab\\tnew\\nline\\r ",
      "back\\\\slash\\/ ",
      "\\u00e9t\\u00e9 ",
      "\\u4e2d\\u6587 ",
      "\\ud83d\\ude00 ",
      "caf\xC3\xA9 na\xC3\xAFve ",
      "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC ",
      "\xF0\x9F\x98\x80\xF0\x9F\x8E\x89 ",
      "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",
      "\\u0001\\u001f ",
      "</script> ",
  };
  Random random;
  std::string json = "[";
  for (int i = 0; i < 5000; ++i) {
    if (i) json += ",";
    json += "{\"title\":\"";
    for (int k = 0; k < 6; ++k) json += kPieces[random.Below(13)];
    json += "\",\"body\":\"";
    for (int k = 0; k < 12; ++k) json += kPieces[random.Below(13)];
    json +=
        "\",\"lang\":\"" + std::string(random.Below(2) ? "fr" : "zh") + "\"}";
  }
  json += "]";
  return json;
}

struct Input {
  const char* name;
  std::string text;
};

// Runs |operation| often enough to take at least |min_seconds| and returns
// the time of one run.
double TimeOne(const std::function<void()>& operation, double min_seconds) {
  int runs = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    operation();
    ++runs;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  return elapsed / runs;
}

constexpr unsigned kRapidParseFlags =
    rapidjson::kParseValidateEncodingFlag | rapidjson::kParseFullPrecisionFlag;

bool RapidParse(const std::string& text, rapidjson::Document* document) {
  document->Parse<kRapidParseFlags>(text.data(), text.size());
  return !document->HasParseError();
}

// Guards against a compiler dropping work whose result is unused.
volatile size_t g_sink = 0;

bool Measure(const Input& input, int reps, double min_seconds,
             double* read_ratio, double* write_ratio) {
  base::JsonReader::Result ours_value =
      base::JsonReader::ReadAndReturnValueWithError(input.text,
                                                    base::kJsonParseRfc);
  rapidjson::Document theirs_value;
  if (!ours_value.has_value() || !RapidParse(input.text, &theirs_value)) {
    fprintf(stderr, "%s: an input does not read\n", input.name);
    return false;
  }

  const std::function<void()> ours_read = [&] {
    base::JsonReader::Result result =
        base::JsonReader::ReadAndReturnValueWithError(input.text,
                                                      base::kJsonParseRfc);
    g_sink = g_sink + result.has_value();
  };
  const std::function<void()> theirs_read = [&] {
    rapidjson::Document document;
    g_sink = g_sink + RapidParse(input.text, &document);
  };
  const std::function<void()> ours_write = [&] {
    std::string json;
    base::JsonWriter::WriteWithOptions(ours_value.value(), 0, &json);
    g_sink = g_sink + json.size();
  };
  const std::function<void()> theirs_write = [&] {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    theirs_value.Accept(writer);
    g_sink = g_sink + buffer.GetSize();
  };

  std::vector<double> times[4];
  const std::function<void()>* operations[4] = {&ours_read, &theirs_read,
                                                &ours_write, &theirs_write};
  for (int rep = 0; rep < reps; ++rep) {
    // Alternate which side goes first, so neither always meets a cache the
    // other warmed.
    const int order[4] = {rep % 2, 1 - rep % 2, 2 + rep % 2, 3 - rep % 2};
    for (int slot : order) {
      times[slot].push_back(TimeOne(*operations[slot], min_seconds));
    }
  }

  const double ours_read_ms = Median(times[0]) * 1000;
  const double theirs_read_ms = Median(times[1]) * 1000;
  const double ours_write_ms = Median(times[2]) * 1000;
  const double theirs_write_ms = Median(times[3]) * 1000;
  *read_ratio = ours_read_ms / theirs_read_ms;
  *write_ratio = ours_write_ms / theirs_write_ms;
  printf("%-22s %8zu B  read  ours %8.3f ms  rapidjson %8.3f ms  ratio %5.2fx"
         "  (goal 1.5x)\n",
         input.name, input.text.size(), ours_read_ms, theirs_read_ms,
         *read_ratio);
  printf("%-22s %8s    write ours %8.3f ms  rapidjson %8.3f ms  ratio %5.2fx"
         "  (goal 1.5x)\n",
         "", "", ours_write_ms, theirs_write_ms, *write_ratio);
  fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 15;
  double min_ms = 20;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--reps") && i + 1 < argc) {
      reps = std::max(1, atoi(argv[++i]));
    } else if (!strcmp(argv[i], "--min-ms") && i + 1 < argc) {
      min_ms = std::max(0.0, atof(argv[++i]));
    } else {
      fprintf(stderr, "usage: json_bench [--reps N] [--min-ms M]\n");
      return 2;
    }
  }

  const Input inputs[] = {
      {"preferences", MakePreferences()},
      {"numbers and strings", MakeNumbersAndStrings()},
      {"deep nesting", MakeDeepNesting()},
      {"escapes and non-ASCII", MakeEscapesAndNonAscii()},
  };
  printf("JSON against RapidJSON: %d repetitions, medians\n", reps);
  std::vector<double> read_ratios;
  std::vector<double> write_ratios;
  for (const Input& input : inputs) {
    double read_ratio = 0;
    double write_ratio = 0;
    if (!Measure(input, reps, min_ms / 1000, &read_ratio, &write_ratio)) {
      return 1;
    }
    read_ratios.push_back(read_ratio);
    write_ratios.push_back(write_ratio);
  }
  const double worst_read =
      *std::max_element(read_ratios.begin(), read_ratios.end());
  const double worst_write =
      *std::max_element(write_ratios.begin(), write_ratios.end());
  printf("worst read ratio %.2fx, worst write ratio %.2fx (goals 1.5x): %s\n",
         worst_read, worst_write,
         worst_read <= 1.5 && worst_write <= 1.5 ? "met" : "not met");
  return 0;
}

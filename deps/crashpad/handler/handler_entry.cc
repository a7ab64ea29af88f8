/*
 * Runs the handler's entry: records its arguments and takes the configured crash list under a
 * mutex, then parses its options, creates the database and reports folders, writes the argument
 * listing, and writes one serialized report per crash. Each report asks every user-stream source
 * for its stream against that crash. The recorded call and the crash list are shared with the
 * query and setter below, which take the same mutex.
 */
#include "deps/crashpad/handler/handler_entry.h"

#include <cstdio>
#include <mutex>
#include <string_view>

#include "deps/crashpad/handler/report_file.h"
#include "deps/crashpad/snapshot/process_snapshot.h"
#include "win32/advapi32/access_rights.h"
#include "win32/errors.h"
#include "win32/kernel32/file_api.h"
#include "win32/kernel32/file_system.h"
#include "win32/kernel32/file_types.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/last_error.h"
#include "win32/types.h"

namespace crashpad {

namespace {

constexpr std::string_view kDatabaseOption = "--database=";
constexpr std::string_view kReportSelfOption = "--report-self";

// Guards the two globals below, which HandlerMain and the functions at the end of the file share.
std::mutex g_mutex;
std::optional<HandlerMainCall> g_last_call;
std::vector<ProcessSnapshot*> g_simulated_crashes;

// The handler's own process: its id and nothing else to read.
class SelfSnapshot : public ProcessSnapshot {
 public:
  uint32_t ProcessID() const override { return win32::GetCurrentProcessId(); }
  std::vector<const ModuleSnapshot*> Modules() const override { return {}; }
  const ExceptionSnapshot* Exception() const override { return nullptr; }
  const ProcessMemory* Memory() const override { return nullptr; }
};

// Collects a stream's bytes.
class StreamCollector : public MinidumpUserExtensionStreamDataSource::Delegate {
 public:
  bool ExtensionStreamDataSourceRead(const void* data, size_t size) override {
    data_.append(static_cast<const char*>(data), size);
    return true;
  }
  std::string& data() { return data_; }

 private:
  std::string data_;
};

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string Widen(std::string_view text) {
  std::u16string out;
  // Example: a lead byte 0xE2 has 0xE2 >> 4 == 0xE, so it starts a 3-byte sequence; a stray
  // continuation byte such as 0x80 gets length 0.
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    const size_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    // The mask keeps the lead's payload bits: 0x1F for length 2, 0x0F for length 3, 0x07 for
    // length 4.
    uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes require.
    static constexpr uint32_t kLowest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kLowest[length] && code <= 0x10FFFF &&
            (code < 0xD800 || code > 0xDFFF);
    if (!valid) {
      out.push_back(0xFFFD);
      // Only the lead byte is consumed, so the bytes after it are decoded afresh.
      ++i;
      continue;
    }
    // Example: U+1F600 becomes 0xF600 after the subtraction, giving the pair D83D and DE00.
    if (code >= 0x10000) {
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    i += length;
  }
  return out;
}

bool MakeDirectory(const std::u16string& path) {
  // A folder that already exists counts as success, so reruns reuse the database.
  return win32::CreateDirectoryW(path.c_str(), nullptr) ||
         win32::GetLastError() == win32::ERROR_ALREADY_EXISTS;
}

bool WriteWholeFile(const std::u16string& path, std::string_view bytes) {
  // CREATE_ALWAYS replaces an existing file; share mode 0 keeps others out while it is written.
  const win32::HANDLE file =
      win32::CreateFileW(path.c_str(), win32::GENERIC_WRITE, 0, nullptr,
                         win32::CREATE_ALWAYS, 0, nullptr);
  if (file == win32::INVALID_HANDLE_VALUE) return false;
  win32::DWORD written = 0;
  // A short write counts as failure as well as a failed call.
  const bool ok = win32::WriteFile(file, bytes.data(),
                                   static_cast<win32::DWORD>(bytes.size()),
                                   &written, nullptr) &&
                  written == bytes.size();
  win32::CloseHandle(file);
  return ok;
}

std::u16string Decimal(uint64_t value) {
  // to_string yields only ASCII digits, so widening each byte is exact.
  const std::string text = std::to_string(value);
  return std::u16string(text.begin(), text.end());
}

// Every report carries the process id; a source that produces no stream, or whose read fails, adds
// nothing.
Report Produce(ProcessSnapshot* crash, const UserStreamDataSources* sources) {
  Report report;
  report.process_id = crash->ProcessID();
  if (!sources) return report;
  for (const std::unique_ptr<UserStreamDataSource>& source : *sources) {
    std::unique_ptr<MinidumpUserExtensionStreamDataSource> stream =
        source->ProduceStreamData(crash);
    if (!stream) continue;
    StreamCollector collector;
    if (!stream->ReadStreamData(&collector)) continue;
    report.streams.push_back(
        {stream->stream_type(), std::move(collector.data())});
  }
  return report;
}

}  // namespace

int HandlerMain(int argc, char* argv[],
                const UserStreamDataSources* user_stream_sources) {
  HandlerMainCall call;
  for (int i = 0; i < argc; ++i) call.arguments.emplace_back(argv[i]);
  // Reads argv[argc], so argv must hold argc + 1 slots.
  call.null_terminated = argv[argc] == nullptr;
  call.source_count = user_stream_sources ? user_stream_sources->size() : 0;

  std::vector<ProcessSnapshot*> crashes;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_last_call = call;
    // The list is copied under the lock so that the slow file work runs without holding it.
    crashes = g_simulated_crashes;
  }

  std::u16string database;
  SelfSnapshot self;
  // Index 0 is the program name; when --database is repeated, the last one wins.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with(kDatabaseOption)) {
      database = Widen(argument.substr(kDatabaseOption.size()));
    } else if (argument == kReportSelfOption) {
      // self lives until HandlerMain returns, which covers every report written from it.
      crashes.push_back(&self);
    }
  }
  if (database.empty()) {
    std::fprintf(stderr, "--database is required\n");
    return 1;
  }

  const std::u16string reports = database + u"\\reports";
  // The database folder must exist before its reports subfolder can be made.
  if (!MakeDirectory(database) || !MakeDirectory(reports)) return 1;
  const std::u16string pid = Decimal(win32::GetCurrentProcessId());
  std::string listing;
  for (const std::string& argument : call.arguments) listing += argument + "\n";
  bool ok = WriteWholeFile(database + u"\\handler-" + pid + u".args", listing);

  for (size_t n = 0; n < crashes.size(); ++n) {
    const Report report = Produce(crashes[n], user_stream_sources);
    // Writing before testing ok means each report is still attempted after an earlier failure.
    ok = WriteWholeFile(reports + u"\\" + pid + u"-" + Decimal(n) + u".qcr",
                        SerializeReport(report)) &&
         ok;
  }
  return ok ? 0 : 1;
}

std::optional<HandlerMainCall> LastHandlerMainCall() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_last_call;
}

void SetSimulatedCrashesForTesting(std::vector<ProcessSnapshot*> crashes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_simulated_crashes = std::move(crashes);
}

}  // namespace crashpad

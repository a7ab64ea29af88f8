/*
 * Writes a file's new content into a temporary file created beside the target, in pieces of at
 * most 8 MiB, flushes it, and then has a replace function put it in the target's place, retrying
 * the replace up to five times 100 ms apart. Each write's result, retries and duration go to
 * histograms under a suffixed name and under ".All". On a failed write or replace, the OS error of
 * that step is the thread's last error at return. A temporary file left by a failure is deleted
 * through its handle or by path, with delayed retries posted to the thread's default sequenced
 * runner when there is one.
 */
#include "base/files/important_file_writer.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "base/files/file_path.h"
#include "base/files/file_util.h"
#include "base/files/important_file_writer_cleaner.h"
#include "base/functional/bind.h"
#include "base/location.h"
#include "base/metrics/histogram_functions.h"
#include "base/task/sequenced_task_runner.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"
#include "base/threading/scoped_thread_type_boost.h"
#include "base/time/time.h"
#include "win32/kernel32/last_error.h"

namespace base {

namespace {

// Larger writes are split so that no single platform write is huge.
constexpr size_t kMaxWriteChunk = 8 * 1024 * 1024;

// Another process (a scanner, an indexer) may hold the target for a moment.
constexpr int kReplaceRetries = 5;
constexpr TimeDelta kReplaceRetryDelay = Milliseconds(100);

// attempt is 0 on the first call, so a file that never goes gets seven retries posted, eight
// deletions in all.
constexpr int kMaxDeleteAttempts = 7;
constexpr TimeDelta kDeleteRetryDelay = Milliseconds(250);

// Buckets of FileReplaceResult; kReplaceResultMax is the exclusive bound recorded with them.
enum ReplaceResult {
  kReplacedAtOnce = 0,
  kReplacedAfterRetries = 1,
  kReplaceFailed = 2,
  kReplaceResultMax = 3,
};

// What FileReplaceRetryCount records for a replace that never succeeded:
// its overflow bucket.
constexpr int kRetryCountOfFailure = 10;

// Appends "." and the suffix, or returns the bare name for an empty suffix:
// ("ImportantFile.WriteDuration", "Prefs") gives "ImportantFile.WriteDuration.Prefs".
std::string SuffixedName(std::string_view name, std::string_view suffix) {
  std::string result(name);
  if (!suffix.empty()) {
    result += '.';
    result += suffix;
  }
  return result;
}

void RecordLinearTwice(std::string_view name, std::string_view suffix,
                       int sample, int exclusive_max) {
  RecordExactLinearHistogram(SuffixedName(name, suffix), sample, exclusive_max);
  RecordExactLinearHistogram(SuffixedName(name, "All"), sample, exclusive_max);
}

// Stops at the first piece that fails or comes out short, without retrying it; 8 MiB + 3 bytes
// take two writes, and empty data takes none and succeeds.
bool WriteInChunks(File& file, std::string_view data) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t offset = 0; offset < data.size();) {
    const size_t chunk = std::min(kMaxWriteChunk, data.size() - offset);
    const std::optional<size_t> written =
        file.WriteAtCurrentPosToSpan(std::span(bytes + offset, chunk));
    if (!written || *written != chunk) return false;
    offset += chunk;
  }
  return true;
}

}  // namespace

bool ImportantFileWriter::WriteFileAtomically(
    const FilePath& path, std::string_view data,
    std::string_view histogram_suffix) {
  return WriteFileAtomicallyImpl(path, data, histogram_suffix,
                                 /*from_instance=*/false, &ReplaceFileW);
}

bool ImportantFileWriter::WriteFileAtomicallyImpl(
    const FilePath& path, std::string_view data,
    std::string_view histogram_suffix, bool from_instance,
    ReplaceFileFunction replace) {
  ScopedBlockingCall blocking(FROM_HERE, BlockingType::kMayBlock);
  const TimeTicks start = TimeTicks::Now();

  if (!from_instance) ImportantFileWriterCleaner::AddDirectory(path.DirName());

  FilePath tmp_file_path;
  // Made in the target's directory with the target's base name as prefix, which is the prefix the
  // cleaner later reads back to tie a leftover to its target.
  File tmp_file = CreateAndOpenTemporaryFileInDir(
      path.DirName(), &tmp_file_path, 0, path.BaseName().value());
  if (!tmp_file.IsValid()) return false;

  if (!WriteInChunks(tmp_file, data) || !tmp_file.Flush()) {
    // The caller sees why the write failed, not how the clean-up went.
    const win32::DWORD write_error = win32::GetLastError();
    // The open handle is passed so the file can be marked delete-on-close rather than deleted by
    // path.
    DeleteTmpFileWithRetry(std::move(tmp_file), tmp_file_path, 0);
    win32::SetLastError(write_error);
    return false;
  }

  bool ok;
  int retries = 0;
  win32::DWORD replace_error;
  {
    // Others may be waiting for the new content; do not let a low-priority
    // caller keep them waiting through the retries.
    ScopedThreadTypeBoost boost(ThreadType::kRaised);
    tmp_file.Close();
    File::Error error = File::FILE_OK;
    ok = replace(tmp_file_path, path, &error);
    // Read at once after each attempt: the sleep, the histograms and the clean-up below may change
    // the last error.
    replace_error = win32::GetLastError();
    // At most five retries, each after a 100 ms sleep: a target held throughout costs six calls
    // and at least 500 ms.
    while (!ok && retries < kReplaceRetries) {
      PlatformThread::Sleep(kReplaceRetryDelay);
      ok = replace(tmp_file_path, path, &error);
      replace_error = win32::GetLastError();
      ++retries;
    }
  }

  const int result = !ok            ? kReplaceFailed
                     : retries == 0 ? kReplacedAtOnce
                                    : kReplacedAfterRetries;
  RecordLinearTwice("ImportantFile.FileReplaceResult", histogram_suffix, result,
                    kReplaceResultMax);
  if (retries > 0) {
    RecordLinearTwice("ImportantFile.FileReplaceRetryCount2", histogram_suffix,
                      retries, kReplaceRetries + 1);
  }
  // A failure is recorded as 10, the exclusive maximum, which lands in the overflow bucket; a
  // success records 0 to 5.
  RecordExactLinearHistogram("ImportantFile.FileReplaceRetryCount",
                             ok ? retries : kRetryCountOfFailure,
                             kRetryCountOfFailure);

  if (!ok) {
    win32::SetLastError(replace_error);
    // The handle was closed before the replace, so an empty File makes the clean-up go by path.
    DeleteTmpFileWithRetry(File(), tmp_file_path, 0);
  }

  const TimeDelta duration = TimeTicks::Now() - start;
  RecordTimesHistogram(
      SuffixedName("ImportantFile.WriteDuration", histogram_suffix), duration);
  RecordTimesHistogram("ImportantFile.WriteDuration.All", duration);

  // Restored again because the histogram calls after the clean-up could also overwrite it.
  if (!ok) win32::SetLastError(replace_error);
  return ok;
}

void DeleteTmpFileWithRetry(File tmp_file, const FilePath& tmp_file_path,
                            int attempt) {
  if (tmp_file.IsValid()) {
    // Marked delete-on-close: the file goes when tmp_file is destroyed on return.
    if (tmp_file.DeleteOnClose(true)) return;
    tmp_file.Close();
  }
  if (DeleteFile(tmp_file_path)) return;
  if (attempt + 1 > kMaxDeleteAttempts ||
      !SequencedTaskRunner::HasThreadDefault()) {
    return;
  }
  // Later attempts get an empty File, so they delete by path; the delay is passed in microseconds,
  // 250000.
  SequencedTaskRunner::GetThreadDefault()->PostDelayedTask(
      FROM_HERE,
      BindOnce(&DeleteTmpFileWithRetry, File(), tmp_file_path, attempt + 1),
      kDeleteRetryDelay.InMicroseconds());
}

}  // namespace base

/*
 * Answers message boxes and HTML dialogs from two environment settings and keeps the machine's
 * dialog journal as a text file of tab-separated lines. Both Configured functions read their
 * setting afresh on every call and keep no state. AppendDialogRecord escapes each text field and
 * appends one eleven-field line under an exclusive lock. DialogJournal splits each line and
 * reverses the escaping, so the field order in the two must stay the same.
 */
#include "win32/machine/dialog_answers.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>

#include <sys/file.h>

#include "win32/machine/machine.h"
#include "win32/machine/text.h"

namespace win32 {
namespace {

constexpr char kJournalName[] = "/dialog_journal.txt";

struct NamedButton {
  const char* name;
  int id;
};
// Names are tried first, without case, so "OK" and "1" pick the same button.
constexpr NamedButton kButtons[] = {
    {"ok", 1},    {"cancel", 2},    {"abort", 3},
    {"retry", 4}, {"ignore", 5},    {"yes", 6},
    {"no", 7},    {"tryagain", 10}, {"continue", 11},
};

// Parses a whole decimal number (optionally negative) into |out|.
bool ParseInt(std::string_view text, int64_t* out) {
  // Eleven characters allow a sign and ten digits, so the value always fits in 64 bits. For
  // example "-42" gives -42, while "", "-" and "4x" fail and leave |out| untouched.
  if (text.empty() || text.size() > 11) return false;
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = text[0] == '-' ? -value : value;
  return true;
}

std::string Escape(std::u16string_view field) {
  std::string out;
  for (char c : Utf16ToUtf8(field)) {
    switch (c) {
    // Doubling the backslash lets Unescape tell a written backslash followed by t from an escaped
    // tab. Tab, newline and carriage return must never be written raw, since they end fields and
    // lines.
    case '\\':
      out += "\\\\";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::u16string Unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // Any other escaped character stands for itself, and a lone backslash at the end is kept as it
    // is.
    if (field[i] == '\\' && i + 1 < field.size()) {
      const char next = field[++i];
      out += next == 't'   ? '\t'
             : next == 'n' ? '\n'
             : next == 'r' ? '\r'
                           : next;
    } else {
      out += field[i];
    }
  }
  return Utf8ToUtf16(out);
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  // A line with n tabs gives n+1 fields, empty ones included, and an empty line gives one empty
  // field.
  while (true) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

std::string JournalPath() { return machine::Root() + kJournalName; }

}  // namespace

std::optional<int> ConfiguredMessageBoxAnswer() {
  const char* value = getenv(kMessageBoxAnswerVariable);
  if (!value) return std::nullopt;
  for (const NamedButton& button : kButtons) {
    if (strcasecmp(value, button.name) == 0) return button.id;
  }
  int64_t number;
  // A number outside 1 to 0xFFFF, such as 0 or 70000, counts as unrecognised.
  if (ParseInt(value, &number) && number > 0 && number < 0x10000) {
    return static_cast<int>(number);
  }
  return std::nullopt;
}

HtmlDialogAnswer ConfiguredHtmlDialogAnswer() {
  HtmlDialogAnswer answer;
  const char* value = getenv(kHtmlDialogAnswerVariable);
  if (!value) return answer;
  const std::string_view text(value);
  int64_t number;
  // Seven is the length of both "number:" and "string:". A "number:" value that does not parse or
  // leaves the 32-bit range matches no branch, so the answer stays kClosed.
  if (text.starts_with("number:") && ParseInt(text.substr(7), &number) &&
      number >= INT32_MIN && number <= INT32_MAX) {
    answer.kind = HtmlDialogAnswer::Kind::kNumber;
    answer.number = static_cast<int32_t>(number);
  } else if (text.starts_with("string:")) {
    answer.kind = HtmlDialogAnswer::Kind::kString;
    answer.text = Utf8ToUtf16(text.substr(7));
  } else if (text == "fail") {
    answer.kind = HtmlDialogAnswer::Kind::kFail;
  }
  return answer;
}

void AppendDialogRecord(const DialogRecord& record) {
  std::string line =
      record.kind == DialogRecord::Kind::kMessageBox ? "box" : "html";
  // The fields go in the order DialogJournal reads them: kind, text, caption, flags, owner,
  // answer, URL, argument, options, window style, small icon.
  for (const std::u16string* field : {&record.text, &record.caption}) {
    line += '\t' + Escape(*field);
  }
  line += '\t' + std::to_string(record.flags);
  line += '\t' + std::to_string(record.owner);
  line += '\t' + std::to_string(record.answer);
  for (const std::u16string* field :
       {&record.url, &record.argument, &record.options}) {
    line += '\t' + Escape(*field);
  }
  line += '\t' + std::to_string(record.window_style);
  line += '\t' + std::to_string(record.small_icon);
  line += '\n';
  const int fd = open(JournalPath().c_str(),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // Whole lines only, even with several processes writing.
  flock(fd, LOCK_EX);
  size_t done = 0;
  // write may take only part of the line, so the loop carries on from where it stopped until all
  // is written or a call fails.
  while (done < line.size()) {
    const ssize_t written = write(fd, line.data() + done, line.size() - done);
    if (written <= 0) break;
    done += static_cast<size_t>(written);
  }
  flock(fd, LOCK_UN);
  close(fd);
}

std::vector<DialogRecord> DialogJournal() {
  std::vector<DialogRecord> records;
  // Without a journal file the stream fails at once, so the result is empty.
  std::ifstream in(JournalPath());
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string_view> fields = SplitTabs(line);
    // Lines that lack the exact eleven fields AppendDialogRecord writes are skipped.
    if (fields.size() != 11) continue;
    DialogRecord record;
    // Any kind other than "box" is read as an HTML dialog.
    record.kind = fields[0] == "box" ? DialogRecord::Kind::kMessageBox
                                     : DialogRecord::Kind::kHtmlDialog;
    record.text = Unescape(fields[1]);
    record.caption = Unescape(fields[2]);
    int64_t number = 0;
    ParseInt(fields[3], &number);
    record.flags = static_cast<UINT>(number);
    // strtoull is used here because ParseInt's eleven-character limit would refuse larger window
    // values.
    record.owner = std::strtoull(std::string(fields[4]).c_str(), nullptr, 10);
    ParseInt(fields[5], &number);
    record.answer = static_cast<int>(number);
    record.url = Unescape(fields[6]);
    record.argument = Unescape(fields[7]);
    record.options = Unescape(fields[8]);
    ParseInt(fields[9], &number);
    record.window_style = static_cast<DWORD>(number);
    ParseInt(fields[10], &number);
    record.small_icon = static_cast<int>(number);
    records.push_back(std::move(record));
  }
  return records;
}

// The next AppendDialogRecord creates the file anew through O_CREAT.
void ClearDialogJournal() { unlink(JournalPath().c_str()); }

}  // namespace win32

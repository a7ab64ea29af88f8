/*
 * Tests MessageBoxW through its answer variable and the dialog journal. Each case sets or clears
 * the variable, shows a box, and checks the button returned, the fields recorded, or that a
 * failing call leaves the journal empty.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/last_error.h"
#include "win32/machine/dialog_answers.h"
#include "win32/machine/fault_injection.h"
#include "win32/user32/message_box.h"

namespace win32 {
namespace {

// Sets the answer variable for one scope, or unsets it for a null value. The destructor always
// unsets it, so the next case or test starts with no answer configured.
class ScopedAnswer {
 public:
  explicit ScopedAnswer(const char* value) {
    if (value) {
      setenv(kMessageBoxAnswerVariable, value, 1);
    } else {
      unsetenv(kMessageBoxAnswerVariable);
    }
  }
  ~ScopedAnswer() { unsetenv(kMessageBoxAnswerVariable); }
};

class MessageBoxTest : public ::testing::Test {
 protected:
  // The journal is cleared before each test, so journal sizes count only this test's boxes. Faults
  // are cleared afterwards so that an injected MessageBoxW fault does not reach the next test.
  void SetUp() override { ClearDialogJournal(); }
  void TearDown() override { fault::ClearAll(); }
};

TEST_F(MessageBoxTest, AnswersTheConfiguredButtonOrDismisses) {
  struct Case {
    UINT type;
    const char* configured;
    int expected;
  } cases[] = {
      // Nothing configured: the box is dismissed.
      {MB_OK, nullptr, IDOK},
      {MB_OKCANCEL, nullptr, IDCANCEL},
      {MB_YESNO, nullptr, IDNO},
      {MB_YESNOCANCEL, nullptr, IDCANCEL},
      {MB_ABORTRETRYIGNORE, nullptr, IDABORT},
      {MB_RETRYCANCEL | MB_ICONWARNING, nullptr, IDCANCEL},
      // A button of the box, by name or number.
      {MB_YESNO | MB_ICONQUESTION, "yes", IDYES},
      {MB_YESNOCANCEL, "NO", IDNO},
      {MB_OKCANCEL, "1", IDOK},
      {MB_CANCELTRYCONTINUE, "continue", IDCONTINUE},
      // A button the box lacks, or no button at all: dismissed.
      {MB_OKCANCEL, "yes", IDCANCEL},
      {MB_OK, "cancel", IDOK},
      {MB_YESNO, "maybe", IDNO},
      {MB_YESNO, "0", IDNO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.type << " answer "
                 << (c.configured ? c.configured : "(unset)"));
    // The guard lives for one iteration only, so a case with a null answer really runs with the
    // variable unset rather than keeping the previous case's value.
    ScopedAnswer answer(c.configured);
    EXPECT_EQ(c.expected, MessageBoxW(nullptr, u"text", u"caption", c.type));
  }
}

TEST_F(MessageBoxTest, EachBoxIsJournalled) {
  ScopedAnswer answer("ok");
  HWND owner = reinterpret_cast<HWND>(0x1234);
  EXPECT_EQ(IDOK, MessageBoxW(owner, u"Line one\nLine\ttwo \\ three", u"Set-up",
                              MB_OK | MB_ICONERROR));
  // Null text and caption are both recorded as empty strings, which journal[1] checks below.
  EXPECT_EQ(IDOK, MessageBoxW(nullptr, nullptr, nullptr, MB_OK));

  const std::vector<DialogRecord> journal = DialogJournal();
  ASSERT_EQ(2u, journal.size());
  EXPECT_EQ(DialogRecord::Kind::kMessageBox, journal[0].kind);
  EXPECT_EQ(u"Line one\nLine\ttwo \\ three", journal[0].text);
  EXPECT_EQ(u"Set-up", journal[0].caption);
  EXPECT_EQ(MB_OK | MB_ICONERROR, journal[0].flags);
  EXPECT_EQ(0x1234u, journal[0].owner);
  EXPECT_EQ(IDOK, journal[0].answer);
  EXPECT_EQ(u"", journal[1].text);
  EXPECT_EQ(u"", journal[1].caption);
}

TEST_F(MessageBoxTest, FailuresShowNothing) {
  // 7 is none of the button sets 0 to 6, so Buttons returns an empty list and the call fails
  // before any fault check or journal record.
  EXPECT_EQ(0, MessageBoxW(nullptr, u"text", nullptr, 7));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());

  // The fault matches the text "text", so this MB_OK box fails with the injected error. The empty
  // journal shows that neither failing call recorded anything.
  fault::Inject("MessageBoxW", ERROR_NOT_ENOUGH_MEMORY, u"text");
  EXPECT_EQ(0, MessageBoxW(nullptr, u"text", nullptr, MB_OK));
  EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
  EXPECT_TRUE(DialogJournal().empty());
}

}  // namespace
}  // namespace win32

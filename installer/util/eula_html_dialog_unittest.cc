/*
 * Drives EulaHTMLDialog against the test machine's HTML dialog. The page's reply is chosen through
 * an environment variable, and each dialog shown is recorded in a journal. Each test starts with
 * customization reset and an empty journal. Each ends by checking that every BSTR the dialog
 * allocated was freed. The tests cover how each reply maps to raw and final outcomes, the argument
 * and window changes of the dialogs shown, and the paths where nothing is shown.
 */
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installer/util/eula_html_dialog.h"
#include "win32/mshtml/html_dialog.h"
#include "win32/oleaut32/bstr.h"
#include "win32/test/machine_access.h"
#include "win32/test/scoped_machine.h"
#include "win32/test/scoped_module_override.h"
#include "win32/user32/icons.h"
#include "win32/user32/window_messages.h"

namespace installer {
namespace {

// Passed through unchanged and compared with the journal's url.
constexpr char16_t kUrl[] = u"res://Z:\\work\\setup.exe/IDR_OEMPG_EN.HTML";

class EulaHTMLDialogTest : public win32::test::MachineTest {
 protected:
  void SetUp() override {
    // g_customized is process-wide; without this reset, only the first dialog of the whole test
    // run would be customized.
    EulaHTMLDialog::ResetCustomizedForTesting();
    win32::ClearDialogJournal();
    // Recorded so TearDown can compare counts after the dialog's BSTRs should be gone.
    live_bstrs_ = win32::LiveBstrCountForTesting();
  }
  void TearDown() override {
    unsetenv(win32::kHtmlDialogAnswerVariable);
    // The page's argument and its returned text are freed.
    EXPECT_EQ(live_bstrs_, win32::LiveBstrCountForTesting());
  }

  static void Answer(const char* answer) {
    if (answer) {
      setenv(win32::kHtmlDialogAnswerVariable, answer, 1);
    } else {
      unsetenv(win32::kHtmlDialogAnswerVariable);
    }
  }

  size_t live_bstrs_ = 0;
};

TEST_F(EulaHTMLDialogTest, HowThePageClosesDecidesTheOutcome) {
  struct Case {
    const char* answer;  // null: the user closes the window.
    int32_t dialog_outcome;
    EulaHTMLDialog::Outcome outcome;
    std::u16string extra;
  } cases[] = {
      {"number:1", 1, EulaHTMLDialog::ACCEPTED, u""},
      {"string:opt-in", 6, EulaHTMLDialog::ACCEPTED_OPT_IN, u"opt-in"},
      {"string:", 6, EulaHTMLDialog::ACCEPTED_OPT_IN, u""},
      {nullptr, 2, EulaHTMLDialog::REJECTED, u""},
      {"number:0", 0, EulaHTMLDialog::REJECTED, u""},
      {"number:42", 42, EulaHTMLDialog::REJECTED, u""},
      // The engine fails: nothing is shown.
      {"fail", 0, EulaHTMLDialog::REJECTED, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "(closed)");
    Answer(c.answer);
    std::unique_ptr<EulaHTMLDialog> dialog =
        EulaHTMLDialog::Create(kUrl, u"param");
    // Each reply is shown twice. ShowModalImpl with no customizer gives the raw outcome and extra
    // string, then ShowModal maps the same reply; for example, number:42 gives raw 42 but
    // REJECTED.
    EXPECT_EQ(c.dialog_outcome, dialog->ShowModalImpl(nullptr, nullptr));
    EXPECT_EQ(c.extra, dialog->GetExtraResult());
    EXPECT_EQ(c.outcome, dialog->ShowModal());
    EulaHTMLDialog::Destroy(std::move(dialog));
  }
}

TEST_F(EulaHTMLDialogTest, ShowsThePageWithItsParameterWithoutSystemMenu) {
  Answer("number:1");
  auto dialog = EulaHTMLDialog::Create(kUrl, u"innerframe=1");
  EXPECT_EQ(EulaHTMLDialog::ACCEPTED, dialog->ShowModal());
  // Only the first dialog window of the process is customized.
  auto second = EulaHTMLDialog::Create(kUrl, u"");
  // This second dialog keeps the default style and gets no icon, because the first one already set
  // g_customized.
  EXPECT_EQ(EulaHTMLDialog::ACCEPTED, second->ShowModal());

  const std::vector<win32::DialogRecord> journal = win32::DialogJournal();
  ASSERT_EQ(2u, journal.size());
  EXPECT_EQ(kUrl, journal[0].url);
  EXPECT_EQ(u"innerframe=1", journal[0].argument);
  // The owner is 0 because ShowModalImpl never passes its parent on.
  EXPECT_EQ(0u, journal[0].owner);
  EXPECT_EQ(0u, journal[0].window_style & win32::WS_SYSMENU);
  EXPECT_EQ(win32::kIdiInformation, journal[0].small_icon);
  EXPECT_EQ(win32::kHtmlDialogWindowStyle, journal[1].window_style);
  EXPECT_EQ(0, journal[1].small_icon);
}

TEST_F(EulaHTMLDialogTest, NothingIsShownWithoutMonikerOrEngine) {
  Answer("number:1");
  auto no_moniker = EulaHTMLDialog::Create(u"not a url", u"");
  // A string that is not a URL yields no moniker, so ShowModalImpl fails before installing the
  // hook.
  EXPECT_EQ(EulaHTMLDialog::REJECTED, no_moniker->ShowModal());
  {
    // With ShowHTMLDialog hidden, the lookup fails and the raw outcome is kDialogFailed, which is
    // 0.
    win32::test::ScopedHiddenModule hidden(u"mshtml.dll", "ShowHTMLDialog");
    auto no_engine = EulaHTMLDialog::Create(kUrl, u"");
    EXPECT_EQ(0, no_engine->ShowModalImpl(nullptr, nullptr));
  }
  // Neither failed attempt reached the engine, so nothing was recorded.
  EXPECT_TRUE(win32::DialogJournal().empty());
  // A failed attempt customized nothing: the next window still is.
  auto dialog = EulaHTMLDialog::Create(kUrl, u"");
  EXPECT_EQ(EulaHTMLDialog::ACCEPTED, dialog->ShowModal());
  ASSERT_EQ(1u, win32::DialogJournal().size());
  EXPECT_EQ(win32::kIdiInformation, win32::DialogJournal()[0].small_icon);
}

}  // namespace
}  // namespace installer

/*
 * Tests the HTML dialog against the machine's configured answers, injected faults, message hooks
 * and the dialog journal, and checks which URLs make monikers. Each fixture test gets a fresh
 * moniker for kUrl and a BSTR argument. TearDown clears the answer variable and every injected
 * fault so settings do not reach later tests.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32/errors.h"
#include "win32/kernel32/handles.h"
#include "win32/kernel32/module.h"
#include "win32/machine/dialog_answers.h"
#include "win32/machine/fault_injection.h"
#include "win32/mshtml/html_dialog.h"
#include "win32/ole32/task_memory.h"
#include "win32/oleaut32/bstr.h"
#include "win32/urlmon/url_moniker.h"
#include "win32/user32/icons.h"
#include "win32/user32/window_hooks.h"
#include "win32/user32/window_messages.h"

namespace win32 {
namespace {

constexpr char16_t kUrl[] = u"res://Z:\\work\\setup.exe/IDR_OEMPG_EN.HTML";

class HtmlDialogTest : public ::testing::Test {
 protected:
  // The journal belongs to the machine, so it is emptied first and each test counts only its own
  // records.
  void SetUp() override {
    ClearDialogJournal();
    ASSERT_EQ(S_OK,
              CreateURLMonikerEx(nullptr, kUrl, &moniker_, URL_MK_UNIFORM));
    VariantInit(&argument_);
    argument_.vt = VT_BSTR;
    argument_.bstrVal = SysAllocString(u"innerframe=1");
    VariantInit(&result_);
  }
  void TearDown() override {
    VariantClear(&argument_);
    VariantClear(&result_);
    moniker_->Release();
    unsetenv(kHtmlDialogAnswerVariable);
    fault::ClearAll();
  }

  HRESULT Show() {
    return ShowHTMLDialog(nullptr, moniker_, &argument_, nullptr, &result_);
  }

  IMoniker* moniker_ = nullptr;
  VARIANT argument_;
  VARIANT result_;
};

TEST_F(HtmlDialogTest, ThePageClosesWithTheConfiguredValue) {
  // Unset, close and an unparsable number all leave the result VT_EMPTY; an empty string still
  // returns a zero-length BSTR.
  struct Case {
    const char* configured;  // null: unset
    VARTYPE type;
    LONG number;
    std::u16string text;
  } cases[] = {
      {nullptr, VT_EMPTY, 0, u""},
      {"close", VT_EMPTY, 0, u""},
      {"number:1", VT_I4, 1, u""},
      {"number:-7", VT_I4, -7, u""},
      {"number:x", VT_EMPTY, 0, u""},
      {"string:opt in \xC3\xA9", VT_BSTR, 0, u"opt in \u00E9"},
      {"string:", VT_BSTR, 0, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured ? c.configured : "(unset)");
    if (c.configured) {
      setenv(kHtmlDialogAnswerVariable, c.configured, 1);
    } else {
      unsetenv(kHtmlDialogAnswerVariable);
    }
    // Clears the previous case's value, since Show leaves the result as it was when the page
    // returns nothing.
    VariantClear(&result_);
    ClearDialogJournal();
    ASSERT_EQ(S_OK, Show());
    ASSERT_EQ(c.type, result_.vt);
    if (c.type == VT_I4) {
      EXPECT_EQ(c.number, result_.lVal);
    }
    if (c.type == VT_BSTR) {
      EXPECT_EQ(c.text,
                std::u16string(result_.bstrVal, SysStringLen(result_.bstrVal)));
    }
    const std::vector<DialogRecord> journal = DialogJournal();
    ASSERT_EQ(1u, journal.size());
    EXPECT_EQ(DialogRecord::Kind::kHtmlDialog, journal[0].kind);
    EXPECT_EQ(kUrl, journal[0].url);
    EXPECT_EQ(u"innerframe=1", journal[0].argument);
    // Untouched: the system menu stays, no icon was set.
    EXPECT_EQ(kHtmlDialogWindowStyle, journal[0].window_style);
    EXPECT_EQ(0, journal[0].small_icon);
  }
}

TEST_F(HtmlDialogTest, FailuresShowNothing) {
  setenv(kHtmlDialogAnswerVariable, "fail", 1);
  EXPECT_EQ(E_FAIL, Show());
  unsetenv(kHtmlDialogAnswerVariable);
  // The match text is only part of the URL and still triggers the fault, which Show returns as
  // HRESULT_FROM_WIN32 of the injected error.
  fault::Inject("ShowHTMLDialog", ERROR_NOT_ENOUGH_MEMORY, u"IDR_OEMPG");
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), Show());
  // The fault is still injected, but a null moniker is rejected before the fault check.
  EXPECT_EQ(E_INVALIDARG,
            ShowHTMLDialog(nullptr, nullptr, &argument_, nullptr, &result_));
  // None of the three failures wrote a result or a journal record.
  EXPECT_EQ(VT_EMPTY, result_.vt);
  EXPECT_TRUE(DialogJournal().empty());
}

// A message hook of the showing thread sees the dialog window and may change
// it; the journal tells what the window looked like when it closed.
HWND g_seen_window = nullptr;
HHOOK g_hook = nullptr;
// Once this hook clears WS_SYSMENU, later messages for the same window are skipped. It also sends
// the stock information icon as the small icon, which the dialog's window procedure records.
LRESULT StripSystemMenu(int code, WPARAM wparam, LPARAM lparam) {
  const MSG* msg = reinterpret_cast<const MSG*>(lparam);
  if (msg->hwnd && (GetWindowLongW(msg->hwnd, GWL_STYLE) & WS_SYSMENU)) {
    g_seen_window = msg->hwnd;
    SetWindowLongW(msg->hwnd, GWL_STYLE,
                   GetWindowLongW(msg->hwnd, GWL_STYLE) &
                       ~static_cast<LONG>(WS_SYSMENU));
    SendMessageW(msg->hwnd, WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(LoadIconW(nullptr, IDI_INFORMATION)));
  }
  return CallNextHookEx(g_hook, code, wparam, lparam);
}

TEST_F(HtmlDialogTest, MessageHooksSeeTheDialogWindow) {
  // The hook sees the messages this thread's pump retrieves. It is removed before the second Show,
  // so the second record stays untouched.
  g_hook = SetWindowsHookExW(WH_GETMESSAGE, &StripSystemMenu, nullptr,
                             GetCurrentThreadId());
  ASSERT_NE(nullptr, g_hook);
  ASSERT_EQ(S_OK, Show());
  ASSERT_TRUE(UnhookWindowsHookEx(g_hook));
  ASSERT_EQ(S_OK, Show());

  EXPECT_NE(nullptr, g_seen_window);
  EXPECT_FALSE(IsWindow(g_seen_window));  // Gone once the dialog closed.
  const std::vector<DialogRecord> journal = DialogJournal();
  ASSERT_EQ(2u, journal.size());
  // The first record shows the hook's changes; the second shows the default style and no icon.
  EXPECT_EQ(kHtmlDialogWindowStyle & ~WS_SYSMENU, journal[0].window_style);
  EXPECT_EQ(kIdiInformation, journal[0].small_icon);
  EXPECT_EQ(kHtmlDialogWindowStyle, journal[1].window_style);
  EXPECT_EQ(0, journal[1].small_icon);
}

TEST_F(HtmlDialogTest, TheEngineExportsTheDialog) {
  // Run-time lookup through the engine's module name must resolve to this same function.
  HMODULE engine = LoadLibraryW(u"MSHTML.DLL");
  ASSERT_NE(nullptr, engine);
  EXPECT_EQ(reinterpret_cast<FARPROC>(&ShowHTMLDialog),
            GetProcAddress(engine, "ShowHTMLDialog"));
  FreeLibrary(engine);
}

TEST(UrlMonikerTest, OnlyAbsoluteUrlsMakeMonikers) {
  // A URL needs a scheme that starts with a letter, has no spaces and is followed by text after
  // the colon; a null URL is an invalid argument.
  struct Case {
    const char16_t* url;
    HRESULT expected;
  } cases[] = {
      {u"res://C:\\setup.exe/IDR_OEMPG_EN.HTML", S_OK},
      {u"https://example.test/a", S_OK},
      {u"x-y.z+w:rest", S_OK},
      {u"", MK_E_SYNTAX},
      {u"no scheme", MK_E_SYNTAX},
      {u"C:\\page.html", MK_E_SYNTAX},
      {u"res:", MK_E_SYNTAX},
      {u"1res://x", MK_E_SYNTAX},
      {u"re s://x", MK_E_SYNTAX},
      {nullptr, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // A non-null sentinel checks that every failure sets the out pointer to null.
    IMoniker* moniker = reinterpret_cast<IMoniker*>(0x1);
    EXPECT_EQ(c.expected,
              CreateURLMonikerEx(nullptr, c.url, &moniker, URL_MK_UNIFORM));
    if (c.expected != S_OK) {
      EXPECT_EQ(nullptr, moniker);
      continue;
    }
    LPWSTR name = nullptr;
    ASSERT_EQ(S_OK, moniker->GetDisplayName(nullptr, nullptr, &name));
    // The display name returns the URL unchanged and is task memory the caller frees.
    EXPECT_EQ(std::u16string(c.url), name);
    CoTaskMemFree(name);
    moniker->Release();
  }
}

}  // namespace
}  // namespace win32

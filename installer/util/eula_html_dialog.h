// The licence-agreement dialog: the localized agreement page shown in the
// HTML engine's modal dialog, which tells whether the user accepted,
// accepted with the extra opt-in, or rejected. The dialog has no system menu
// (so no close box) and carries the information icon.
#ifndef INSTALLER_UTIL_EULA_HTML_DIALOG_H_
#define INSTALLER_UTIL_EULA_HTML_DIALOG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "win32/types.h"

namespace installer {

class EulaHTMLDialog {
 public:
  // What the page's closing told ShowModalImpl.
  enum DialogOutcome : int32_t {
    kDialogFailed = 0,
    kDialogNoResult = 2,      // The page returned nothing usable.
    kDialogStringResult = 6,  // The page returned a string: the extra result.
    // Any other value: the integer the page returned.
  };

  // The answer of ShowModal.
  enum Outcome {
    REJECTED = 0,
    ACCEPTED = 1,
    ACCEPTED_OPT_IN = 2,
  };

  // Adjusts the dialog's window once it exists.
  class Customizer {
   public:
    virtual ~Customizer() = default;
    virtual void Customize(win32::HWND window) = 0;
  };

  // Shows |url| with |parameter| as the page's dialog argument. Loads the
  // HTML engine the first time a dialog is made in the process.
  EulaHTMLDialog(std::u16string url, std::u16string parameter);
  EulaHTMLDialog(const EulaHTMLDialog&) = delete;
  EulaHTMLDialog& operator=(const EulaHTMLDialog&) = delete;
  virtual ~EulaHTMLDialog();

  static std::unique_ptr<EulaHTMLDialog> Create(std::u16string url,
                                                std::u16string parameter);
  // Ends |dialog|; the HTML engine stays loaded.
  static void Destroy(std::unique_ptr<EulaHTMLDialog> dialog);

  // Shows the dialog with the licence customizer and returns the user's
  // answer; a failure to show it counts as a rejection.
  Outcome ShowModal();

  // Shows the dialog (|parent| is not used: the dialog has no owner) and
  // returns how the page closed. Only the first dialog window of the
  // process is given to |customizer|.
  virtual int32_t ShowModalImpl(win32::HWND parent, Customizer* customizer);

  // The string the page returned, empty until it returns one.
  virtual std::u16string GetExtraResult() const;

  // Lets the next dialog of the process be customized again.
  static void ResetCustomizedForTesting();

 private:
  const std::u16string url_;
  const std::u16string parameter_;
  std::u16string extra_result_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_EULA_HTML_DIALOG_H_

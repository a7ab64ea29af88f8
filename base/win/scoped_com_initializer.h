// Initialises COM for the current thread for the life of the object, in a
// single-threaded apartment or the multithreaded one, and uninitialises it
// when the initialisation succeeded.
#ifndef BASE_WIN_SCOPED_COM_INITIALIZER_H_
#define BASE_WIN_SCOPED_COM_INITIALIZER_H_

#include "win32/types.h"

namespace base::win {

namespace internal {
class ComInitializeSpy;
}  // namespace internal

class ScopedComInitializer {
 public:
  enum SelectMta { kMta };
  enum class Uninitialization {
    kAllow = 0,
    // Keeps the apartment alive while this object exists even when other
    // code on the thread calls CoUninitialize once too often.
    kBlockPremature = 1,
  };

  // A single-threaded apartment. An out-of-memory failure goes to
  // OnResourceExhausted, which stops the process unless a handler is set.
  explicit ScopedComInitializer(
      Uninitialization uninitialization = Uninitialization::kAllow);
  // The multithreaded apartment.
  explicit ScopedComInitializer(
      SelectMta mta,
      Uninitialization uninitialization = Uninitialization::kAllow);
  ScopedComInitializer(const ScopedComInitializer&) = delete;
  ScopedComInitializer& operator=(const ScopedComInitializer&) = delete;
  virtual ~ScopedComInitializer();

  // Whether CoInitializeEx reported success (S_FALSE included). Only then
  // does destruction call CoUninitialize, so a thread already in the other
  // apartment kind is left alone.
  virtual bool Succeeded() const;
  win32::HRESULT hr() const { return hr_; }

 private:
  void Initialize(win32::DWORD coinit, Uninitialization uninitialization);

  win32::HRESULT hr_ = 0;
  internal::ComInitializeSpy* spy_ = nullptr;  // holds one reference
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_COM_INITIALIZER_H_

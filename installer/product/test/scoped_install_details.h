// Makes install details current for the life of a test scope and restores
// the previous ones after it.
#ifndef INSTALLER_PRODUCT_TEST_SCOPED_INSTALL_DETAILS_H_
#define INSTALLER_PRODUCT_TEST_SCOPED_INSTALL_DETAILS_H_

#include <memory>

namespace installer {

class ProcessInstallDetails;

class ScopedInstallDetails {
 public:
  // Details of the primary mode at the given level, channel empty.
  explicit ScopedInstallDetails(bool system_level = false);
  explicit ScopedInstallDetails(std::unique_ptr<ProcessInstallDetails> details);
  ScopedInstallDetails(const ScopedInstallDetails&) = delete;
  ScopedInstallDetails& operator=(const ScopedInstallDetails&) = delete;
  ~ScopedInstallDetails();

 private:
  std::unique_ptr<ProcessInstallDetails> previous_;
};

}  // namespace installer

#endif  // INSTALLER_PRODUCT_TEST_SCOPED_INSTALL_DETAILS_H_

// What is installed at each level, read once at start-up.
#ifndef INSTALLER_UTIL_INSTALLATION_STATE_H_
#define INSTALLER_UTIL_INSTALLATION_STATE_H_

#include "installer/util/product_state.h"

namespace installer {

class InstallationState {
 public:
  InstallationState();
  InstallationState(const InstallationState&) = delete;
  InstallationState& operator=(const InstallationState&) = delete;
  ~InstallationState();

  // Reads the user level, then the machine level; answers the machine
  // level's result.
  bool Initialize();

  // The state of the level, or null when it has no version.
  const ProductState* GetProductState(bool system_level) const;

 private:
  ProductState user_state_;
  ProductState system_state_;
};

}  // namespace installer

#endif  // INSTALLER_UTIL_INSTALLATION_STATE_H_

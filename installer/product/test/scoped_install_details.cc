/*
 * Swaps the given details in as the process's current ones and keeps whatever they replaced; the
 * destructor swaps that back, so scopes that nest restore each level in reverse order.
 */
#include "installer/product/test/scoped_install_details.h"

#include <utility>

#include "base/command_line.h"
#include "installer/product/install_details.h"

namespace installer {

ScopedInstallDetails::ScopedInstallDetails(bool system_level)
    : ScopedInstallDetails(
          MakeInstallDetails(base::CommandLine(), system_level)) {}

ScopedInstallDetails::ScopedInstallDetails(
    std::unique_ptr<ProcessInstallDetails> details)
    : previous_(SwapProcessInstallDetailsForTesting(std::move(details))) {}

ScopedInstallDetails::~ScopedInstallDetails() {
  SwapProcessInstallDetailsForTesting(std::move(previous_));
}

}  // namespace installer

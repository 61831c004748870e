#include "desktop_shell/launch_contract.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dashboard_server/frontend.h"
#include "dashboard_server/launcher.h"

namespace launch_contract_test {
namespace {

namespace shell = tavrin::shell;

// The two programs agree on every name of the launch, and the backend removes the switches
// the application withholds.
TEST(LaunchContract, TheApplicationAndTheBackendUseTheSameNames) {
  EXPECT_EQ(shell::SESSION_COOKIE, tavrin::SESSION_COOKIE);
  EXPECT_EQ(shell::LAUNCH_HEADER, tavrin::LAUNCH_HEADER);
  EXPECT_EQ(shell::DESKTOP_TOKEN_VARIABLE, tavrin::DESKTOP_TOKEN_VARIABLE);
  EXPECT_EQ(shell::DEFAULT_PORT, tavrin::DEFAULT_PORT);
  for (auto name : shell::CHILD_VARIABLES_REMOVED) {
    EXPECT_NE(std::find(tavrin::INHERITED_NAMES_REMOVED.begin(), tavrin::INHERITED_NAMES_REMOVED.end(), name),
              tavrin::INHERITED_NAMES_REMOVED.end())
        << name;
  }
}

}  // namespace
}  // namespace launch_contract_test

// Every test of this program runs with HOME and XDG_CONFIG_HOME in a temporary folder.
#include "fixtures/git_repo.h"

namespace {
[[maybe_unused]] auto* const kIsolatedHome = ::testing::AddGlobalTestEnvironment(new zun::test::IsolatedHome);
}

// The sleep inhibitor against a private system bus with a fake login manager.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/fake_login1.h"
#include "fixtures/temp_dir.h"
#include "support/sleep_inhibitor.h"

namespace zun::platform {
namespace {

using test::FakeLogin1;

const std::filesystem::path kFakeLogin1 = ZUN_SOURCE_DIR "/tests/fixtures/fake_login1.py";

TEST(SleepInhibitor, TakesALogindLockAndReleasesItWithTheObject) {
  FakeLogin1 login1(kFakeLogin1);
  {
    auto taken = inhibit_sleep("Working a queue.");
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_TRUE(taken->held());
    // The fake is a script of its own, so its record of the call may arrive after inhibit_sleep
    // has returned. Waiting first keeps the size check below from reading an empty list.
    ASSERT_TRUE(login1.wait_for_events(1));
    const auto events = login1.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (nlohmann::json{{"event", "inhibit"},
                                         {"what", "sleep:idle"},
                                         {"who", "zun.velto"},
                                         {"why", "Working a queue."},
                                         {"mode", "block"}}));

    // Moving hands the lock on without letting go of it.
    SleepInhibitor moved = std::move(*taken);
    EXPECT_FALSE(taken->held());
    EXPECT_TRUE(moved.held());
  }
  // Leaving the inner block destroyed `moved`, the only holder left. Event 0 is the inhibit, so
  // the release is looked for at index 1.
  ASSERT_TRUE(login1.wait_for_events(2));
  EXPECT_EQ(login1.events().at(1), (nlohmann::json{{"event", "released"}}));
}

TEST(SleepInhibitor, ExplicitReleaseLetsGoOnce) {
  FakeLogin1 login1(kFakeLogin1);
  auto taken = inhibit_sleep("Working a queue.");
  ASSERT_TRUE(taken.has_value()) << taken.error();
  taken->release();
  EXPECT_FALSE(taken->held());
  ASSERT_TRUE(login1.wait_for_events(2));
  // The lock is already gone, so this call has nothing to let go of and the count stays at two:
  // one inhibit, one release.
  taken->release();
  EXPECT_EQ(login1.events().size(), 2u);
}

TEST(SleepInhibitor, WithoutALoginManagerOrABusNoLockIsHad) {
  {
    FakeLogin1 bus_only(kFakeLogin1, FakeLogin1::Service::Absent);
    auto taken = inhibit_sleep("Working a queue.");
    ASSERT_FALSE(taken.has_value());
    // Only the start of the message is compared, which leaves the detail inside the parentheses
    // open.
    EXPECT_TRUE(taken.error().starts_with("the login manager gave no inhibitor lock (")) << taken.error();
  }
  test::TempDir nowhere;
  // The address names a socket in a new directory where nothing was created, so connecting fails
  // with the system's "No such file or directory". It has to be set before inhibit_sleep is
  // called.
  test::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (nowhere / "no-bus").native());
  auto taken = inhibit_sleep("Working a queue.");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error(), "the system bus could not be reached (No such file or directory)");
}

}  // namespace
}  // namespace zun::platform

#include "support/stop_signal.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

using zun::process::StopSignal;

namespace {

// Whether the signal's descriptor is readable, waiting up to `timeout_ms` (-1: no limit).
bool readable(const StopSignal& signal, int timeout_ms) {
  pollfd fd{signal.fd(), POLLIN, 0};
  return ::poll(&fd, 1, timeout_ms) == 1 && (fd.revents & POLLIN);
}

}  // namespace

TEST(StopSignal, RaisedOnceAndReadableFromThenOn) {
  StopSignal signal;
  ASSERT_GE(signal.fd(), 0);
  EXPECT_FALSE(signal.requested());
  EXPECT_FALSE(readable(signal, 0));
  signal.request();
  signal.request();  // a second request changes nothing
  EXPECT_TRUE(signal.requested());
  // Nobody empties it: every later look still sees it.
  for (int look = 0; look < 3; ++look) EXPECT_TRUE(readable(signal, 0)) << look;
}

// Waiters asleep on the descriptor with no timeout are all woken by one request.
TEST(StopSignal, WakesEveryWaiter) {
  StopSignal signal;
  ASSERT_GE(signal.fd(), 0);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      if (readable(signal, -1) && signal.requested()) ++woken;
    });
  signal.request();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(woken.load(), 3);
}

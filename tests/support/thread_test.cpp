// Threads started with a stack size of their own: the body runs there with that stack,
// joining waits for it, and a thread the system refuses is an error value.
#include "support/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

namespace zun::platform {
namespace {

// The stack size of the calling thread as the system reports it.
std::size_t own_stack_size() {
#ifdef __APPLE__
  return ::pthread_get_stacksize_np(::pthread_self());
#else
  pthread_attr_t attributes;
  if (::pthread_getattr_np(::pthread_self(), &attributes) != 0) return 0;
  std::size_t size = 0;
  ::pthread_attr_getstacksize(&attributes, &size);
  ::pthread_attr_destroy(&attributes);
  return size;
#endif
}

TEST(Thread, RunsTheBodyOnAStackOfTheAskedSize) {
  for (const std::size_t asked : {std::size_t{512} << 10, kWorkerStackSize, std::size_t{1}}) {
    std::optional<std::size_t> seen;
    auto thread = start_thread([&seen] { seen = own_stack_size(); }, asked);
    ASSERT_TRUE(thread) << thread.error();
    EXPECT_TRUE(thread->joinable());
    thread->join();
    EXPECT_FALSE(thread->joinable());
    ASSERT_TRUE(seen.has_value()) << "joined before the body ran";
    EXPECT_GE(*seen, asked) << asked;
  }
}

TEST(Thread, DestroyingOrReplacingAJoinableThreadJoinsIt) {
  std::atomic<int> ended{0};
  const auto body = [&ended] { ++ended; };
  {
    auto first = start_thread(body, kWorkerStackSize);
    ASSERT_TRUE(first) << first.error();
    Thread held = std::move(*first);
    EXPECT_FALSE(first->joinable());
    auto second = start_thread(body, kWorkerStackSize);
    ASSERT_TRUE(second) << second.error();
    held = std::move(*second);  // the first thread is joined here
    EXPECT_GE(ended.load(), 1);
  }
  EXPECT_EQ(ended.load(), 2);
}

TEST(Thread, ADetachedThreadRunsOnItsOwn) {
  std::atomic<bool> done{false};
  auto thread = start_thread([&done] { done = true; }, kWorkerStackSize);
  ASSERT_TRUE(thread) << thread.error();
  thread->detach();
  EXPECT_FALSE(thread->joinable());
  while (!done) std::this_thread::yield();
}

TEST(Thread, AStackNoSystemCanGiveIsRefusedAndTheBodyDropped) {
  bool ran = false;
  auto thread = start_thread([&ran] { ran = true; }, std::numeric_limits<std::size_t>::max() / 2);
  ASSERT_FALSE(thread);
  EXPECT_FALSE(thread.error().empty());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zun::platform

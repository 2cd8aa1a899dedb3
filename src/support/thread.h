#pragma once
// Threads with a stack size of their own. A secondary thread's default stack is
// 512 KiB on macOS and 8 MiB on Linux; a thread that must hold the same depth on both
// says how much it needs.
#include <pthread.h>

#include <cstddef>
#include <functional>

#include "support/result.h"

namespace zun::platform {

// The stack of the session worker, on every platform.
inline constexpr std::size_t kWorkerStackSize = std::size_t{8} << 20;

// A thread started by start_thread. Destroying or assigning over one that is still
// joinable joins it first.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const { return started_; }
  // Waits for the thread's end, its thread-exit handlers included.
  void join();
  // Lets the thread run on unwatched.
  void detach();

 private:
  friend Result<Thread> start_thread(std::function<void()> body, std::size_t stack_size);
  pthread_t handle_{};
  bool started_ = false;
};

// Runs `body` on a new thread whose stack holds at least `stack_size` bytes (rounded up
// to whole pages and to the system's least). When the system refuses the thread, the
// error is its reason ("Resource temporarily unavailable") and `body` is dropped
// unrun. An exception leaving `body` ends the process, as with std::thread.
Result<Thread> start_thread(std::function<void()> body, std::size_t stack_size);

}  // namespace zun::platform

/*
 * Starts POSIX threads with a chosen stack size and hands each back as a movable handle.
 * start_thread moves the body to the heap and passes it through pthread_create to run_body, which
 * takes ownership on the new thread. started_ is the one record that a join or detach is still
 * owed, so moving from a handle, joining and detaching clear it, and the destructor acts only when
 * it is set.
 */
#include "support/thread.h"

#include <limits.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace zun::platform {
namespace {

void* run_body(void* arg) noexcept {
  const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

std::string reason(int code) { return std::generic_category().message(code); }

// Whole pages, and no less than the system takes.
Result<std::size_t> stack_bytes(std::size_t asked) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
  const long least = static_cast<long>(PTHREAD_STACK_MIN);
  std::size_t bytes = asked;
  if (least > 0 && bytes < static_cast<std::size_t>(least)) bytes = static_cast<std::size_t>(least);
  if (bytes > std::numeric_limits<std::size_t>::max() - page) return fail(reason(EINVAL));
  // Adding page - 1 before dividing rounds up: 20000 bytes with 4096-byte pages give 5 pages,
  // 20480. The test above keeps that sum from wrapping round to a tiny stack.
  return (bytes + page - 1) / page * page;
}

}  // namespace

Thread::Thread(Thread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    if (started_) join();
    handle_ = other.handle_;
    started_ = std::exchange(other.started_, false);
  }
  return *this;
}

Thread::~Thread() {
  if (started_) join();
}

void Thread::join() {
  if (!started_) return;
  ::pthread_join(handle_, nullptr);
  started_ = false;
}

void Thread::detach() {
  if (!started_) return;
  ::pthread_detach(handle_);
  started_ = false;
}

Result<Thread> start_thread(std::function<void()> body, std::size_t stack_size) {
  ZUN_TRY_LET(bytes, stack_bytes(stack_size));
  pthread_attr_t attributes;
  if (const int rc = ::pthread_attr_init(&attributes); rc != 0) return fail(reason(rc));
  int rc = ::pthread_attr_setstacksize(&attributes, bytes);
  Thread thread;
  if (rc == 0) {
    auto held = std::make_unique<std::function<void()>>(std::move(body));
    rc = ::pthread_create(&thread.handle_, &attributes, run_body, held.get());
    // Owned by the thread from here on; dropped here when no thread came to exist.
    if (rc == 0) held.release();
  }
  ::pthread_attr_destroy(&attributes);
  if (rc != 0) return fail(reason(rc));
  // Set only once the thread exists: on the failure return above, the destructor must not join a
  // handle that was never filled in.
  thread.started_ = true;
  return thread;
}

}  // namespace zun::platform

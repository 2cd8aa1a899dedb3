#pragma once
// A descriptor that becomes readable once a child of this process has ended (before
// it is reaped), so the runner can wait for the child's end beside its pipes in one
// poll: a pidfd on Linux, a kqueue holding the child's EVFILT_PROC exit filter on
// macOS. Used by process.cpp only; the contract is process.h.
#include <sys/types.h>

#include "support/result.h"

namespace zun::process {

class ExitWatch {
 public:
  // Watches `pid`, a child of this process not reaped yet. Where the system has no
  // such facility (a Linux kernel before 5.3), or the child is already gone from the
  // kernel's view (macOS), the watch has no descriptor: the runner looks on a timer
  // instead. The error is the operating system's description of any other failure.
  static Result<ExitWatch> open(pid_t pid);

  ExitWatch() = default;
  ExitWatch(ExitWatch&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ExitWatch& operator=(ExitWatch&& other) noexcept;
  ~ExitWatch();
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;

  // Readable once the child has ended; -1 when there is no descriptor.
  int fd() const { return fd_; }

 private:
  explicit ExitWatch(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace zun::process

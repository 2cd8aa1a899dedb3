#pragma once
// A request to stop, raised once from any thread and seen by any number of waiters:
// a flag to test, and a descriptor that becomes readable when the request is raised
// and stays readable from then on, so a waiter can poll it beside its other
// descriptors instead of looking at the flag on a timer. Nobody reads it empty.
//
// The descriptor is an eventfd on Linux and the read end of a pipe elsewhere. When it
// could not be made (no descriptors left), fd() is -1 and waiters look at the flag.
#include <atomic>

namespace zun::process {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Raises the request; later calls change nothing. Safe from any thread.
  void request();
  bool requested() const { return requested_.load(); }

  // Readable once requested (for poll); -1 when there is no descriptor.
  int fd() const { return read_fd_; }

 private:
  std::atomic<bool> requested_{false};
  int read_fd_ = -1;
  int write_fd_ = -1;  // the same descriptor as read_fd_ for an eventfd
};

}  // namespace zun::process

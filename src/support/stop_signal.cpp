/*
 * Raises a stop request as a flag plus one write into an eventfd or a non-blocking pipe, whose
 * unread content keeps every poller awake.
 */
#include "support/stop_signal.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

namespace zun::process {

StopSignal::StopSignal() {
#ifdef __linux__
  read_fd_ = write_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#else
  int ends[2];
  if (::pipe(ends) == 0) {
    for (const int fd : ends) {
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    read_fd_ = ends[0];
    write_fd_ = ends[1];
  }
#endif
}

StopSignal::~StopSignal() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
}

void StopSignal::request() {
  // The exchange lets one caller through to the write. The flag is set first, so a waiter woken by
  // the descriptor already sees requested() as true.
  if (requested_.exchange(true) || write_fd_ < 0) return;
  // Written once and never read: the descriptor stays readable for every waiter.
#ifdef __linux__
  const std::uint64_t one = 1;
  while (::write(write_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
#else
  const char one = 1;
  while (::write(write_fd_, &one, 1) < 0 && errno == EINTR) {
  }
#endif
}

}  // namespace zun::process

#include "support/exit_watch.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#else
#include <sys/event.h>
#endif

#include "support/process_spawn.h"

namespace zun::process {

Result<ExitWatch> ExitWatch::open(pid_t pid) {
#ifdef __linux__
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return ExitWatch(static_cast<int>(fd));  // close-on-exec already
  if (errno != ENOSYS) return fail(os_text(errno));
#else
  (void)pid;
#endif
  return ExitWatch();
#else
  // A kqueue is itself readable while it holds a pending event: the child's exit.
  const int queue = ::kqueue();
  if (queue < 0) return fail(os_text(errno));
  ::fcntl(queue, F_SETFD, FD_CLOEXEC);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue, &change, 1, nullptr, 0, nullptr) != 0) {
    const int error = errno;
    ::close(queue);
    // ESRCH: the child has already ended; the runner's timer finds it.
    if (error == ESRCH) return ExitWatch();
    return fail(os_text(error));
  }
  return ExitWatch(queue);
#endif
}

ExitWatch& ExitWatch::operator=(ExitWatch&& other) noexcept {
  std::swap(fd_, other.fd_);
  return *this;
}

ExitWatch::~ExitWatch() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace zun::process

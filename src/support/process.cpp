#include "support/process.h"

#include "support/child_groups.h"
#include "support/escaped_processes.h"
#include "support/exit_watch.h"
#include "support/proc_stat.h"
#include "support/process_spawn.h"
#include "support/stop_signal.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zun::process {
namespace {

using Clock = std::chrono::steady_clock;
// How often the child's end and the stop request are looked at where no descriptor
// tells of them (see ExitWatch, StopSignal).
constexpr auto kFallbackTick = std::chrono::milliseconds(100);
// Escaped descendants are looked for at the child's end in any case; while it runs,
// only so that those whose parent ended are noted while they can still be
// recognised, which a slow look does as well.
constexpr auto kEscapedScanInterval = std::chrono::seconds(30);

// Ends what is left of a process group whose leader has already been reaped.
void end_group(pid_t group, std::chrono::milliseconds grace) {
  if (!group_alive(group)) return;
  ::kill(-group, SIGTERM);
  const auto give_up = Clock::now() + grace;
  while (Clock::now() < give_up) {
    if (!group_alive(group)) return;
    ::usleep(20'000);
  }
  ::kill(-group, SIGKILL);
  // SIGKILL cannot be refused; wait (briefly) until it has taken effect.
  for (int i = 0; i < 50 && group_alive(group); ++i) ::usleep(20'000);
}

// poll's timeout until `until` (rounded up, so it is passed when poll returns);
// -1, no timeout, without one.
int poll_timeout(Clock::time_point now, std::optional<Clock::time_point> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<long long>(left, 24LL * 3600 * 1000));
}

// One of the child's output pipes and where what it carries goes.
struct Pipe {
  int fd = -1;
  Stream stream = Stream::Out;
  std::string* sink = nullptr;  // kept here when set, up to `limit` bytes in all
  std::size_t limit = std::string::npos;
};

// Reads what one pipe has now; closes it at its end.
void read_available(Pipe& pipe, const Command& command) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(pipe.fd, buffer, sizeof buffer);
    if (n > 0) {
      std::string* sink = pipe.sink;
      if (sink && sink->size() < pipe.limit)
        sink->append(buffer, std::min(static_cast<std::size_t>(n), pipe.limit - sink->size()));
      if (command.on_output) command.on_output(pipe.stream, std::string_view(buffer, static_cast<std::size_t>(n)));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of stream, or an error that leaves nothing more to read.
    close_fd(pipe.fd);
    return;
  }
}

// The run of one started child, from its start to its end. Sleeps in one poll until
// something happens: output on a pipe, the child's end (ExitWatch), a stop request
// (StopSignal), or the nearest of the deadline, the kill after the grace, the end of
// the drain and the next look for escaped descendants. Both pipes are drained
// together so that a child filling one of them never blocks while the other is
// waited on.
class Run {
 public:
  Run(const Command& command, Child& child, ExitWatch exit_watch)
      : command_(command), pid_(child.pid), exit_watch_(std::move(exit_watch)), escaped_(child.pid, child.marker) {
    pipes_[0] = {child.out, Stream::Out, command.stdout_capture == Capture::Keep ? &output_.out : nullptr,
                 std::string::npos};
    pipes_[1] = {child.err, Stream::Err, &output_.err, kKeptErrorBytes};
    child.out = child.err = -1;
  }
  ~Run() {
    for (Pipe& pipe : pipes_) close_fd(pipe.fd);
  }
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Until the child has ended and its pipes are drained (or `drain_grace` has passed).
  Status watch() {
    while (true) {
      const auto now = Clock::now();
      ZUN_TRY(note_end(now));
      handle_requests(now);
      if (exited_ && (!pipes_open() || now >= *drain_until_)) return {};
      const int ready = wait_for_events(now);
      if (ready < 0) {
        if (errno == EINTR) continue;
        for (Pipe& pipe : pipes_) close_fd(pipe.fd);  // cannot happen with valid descriptors; stop reading
        continue;
      }
      handle_output();
    }
  }

  // Ends what the child left behind and answers how it ended.
  Output finish() {
    for (Pipe& pipe : pipes_) close_fd(pipe.fd);
    // Ended on the way out of the process: whoever ends it also ends this group, and
    // the caller must not record the end as the child's own.
    if (process_ending()) wait_for_process_end();
    end_group(pid_, command_.kill_grace);
    escaped_.end_all(command_.kill_grace);
    if (WIFEXITED(status_)) {
      output_.exit_code = WEXITSTATUS(status_);
    } else if (WIFSIGNALED(status_)) {
      output_.signal = WTERMSIG(status_);
    }
    return std::move(output_);
  }

 private:
  bool pipes_open() const { return pipes_[0].fd >= 0 || pipes_[1].fd >= 0; }
  bool stop_pending() const { return !exited_ && !kill_at_ && command_.cancel; }

  // Reaps the child once it has ended; from then on its output is drained for
  // `drain_grace` at most. Descendants it leaves are re-parented here as it ends:
  // looked for at once.
  Status note_end(Clock::time_point now) {
    if (exited_) return {};
    const pid_t reaped = ::waitpid(pid_, &status_, WNOHANG);
    if (reaped == pid_) {
      exited_ = true;
      drain_until_ = now + command_.drain_grace;
      if (escaped_.watching()) escaped_.scan();
    } else if (reaped < 0 && errno != EINTR) {
      return fail(os_text(errno));
    }
    return {};
  }

  // The stop request and the deadline end the group (SIGTERM, SIGKILL after
  // `kill_grace`); descendants re-parented here are noted while they can still be
  // recognised.
  void handle_requests(Clock::time_point now) {
    if (!exited_ && !kill_at_) {
      const bool cancelled = command_.cancel && command_.cancel->requested();
      const bool late = command_.deadline && now >= *command_.deadline;
      if (cancelled || late) {
        output_.ending = cancelled ? Ending::Cancelled : Ending::TimedOut;
        ::kill(-pid_, SIGTERM);
        kill_at_ = now + command_.kill_grace;
      }
    }
    if (escaped_.watching() && !exited_ && now >= next_scan_) {
      escaped_.scan();
      next_scan_ = now + kEscapedScanInterval;
    }
    if (!exited_ && kill_at_ && !killed_ && now >= *kill_at_) {
      ::kill(-pid_, SIGKILL);
      killed_ = true;
    }
  }

  // The earliest moment something is due without any descriptor telling of it.
  std::optional<Clock::time_point> next_due(Clock::time_point now) {
    std::optional<Clock::time_point> due;
    const auto consider = [&due](std::optional<Clock::time_point> at) {
      if (at && (!due || *at < *due)) due = at;
    };
    if (exited_) return drain_until_;
    if (!kill_at_) consider(command_.deadline);
    if (kill_at_ && !killed_) consider(kill_at_);
    if (escaped_.watching()) consider(next_scan_);
    // No descriptor for the child's end or for the stop request: looked at on a tick.
    const bool stop_untold = stop_pending() && command_.cancel->fd() < 0;
    if (exit_watch_.fd() < 0 || stop_untold) {
      if (exit_watch_.fd() >= 0 || pipes_open()) {
        consider(now + kFallbackTick);
      } else {
        // Both pipes closed and nothing tells of the end: the child is about to end
        // (or closed them itself); look again soon, then less and less often.
        consider(now + std::chrono::milliseconds(idle_wait_));
        idle_wait_ = std::min(idle_wait_ * 2, static_cast<int>(kFallbackTick.count()));
      }
    }
    return due;
  }

  // Waits until a descriptor has something or the next due moment: poll's answer.
  int wait_for_events(Clock::time_point now) {
    count_ = 0;
    for (Pipe& pipe : pipes_) {
      if (pipe.fd < 0) continue;
      fds_[count_] = {pipe.fd, POLLIN, 0};
      ready_[count_++] = &pipe;
    }
    pipe_count_ = count_;
    // Neither is ever read: each stays readable until the loop stops watching it.
    if (!exited_ && exit_watch_.fd() >= 0) fds_[count_++] = {exit_watch_.fd(), POLLIN, 0};
    if (stop_pending() && command_.cancel->fd() >= 0) fds_[count_++] = {command_.cancel->fd(), POLLIN, 0};
    return ::poll(count_ ? fds_ : nullptr, count_, poll_timeout(now, next_due(now)));
  }

  void handle_output() {
    for (nfds_t i = 0; i < pipe_count_; ++i) {
      if (fds_[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) read_available(*ready_[i], command_);
    }
  }

  const Command& command_;
  const pid_t pid_;
  ExitWatch exit_watch_;
  EscapedProcesses escaped_;
  Output output_;
  Pipe pipes_[2];
  pollfd fds_[4] = {};
  Pipe* ready_[2] = {};  // the pipe of each of the first pipe_count_ entries of fds_
  nfds_t pipe_count_ = 0;
  nfds_t count_ = 0;
  bool exited_ = false;
  int status_ = 0;
  std::optional<Clock::time_point> drain_until_;  // set once the child has ended
  std::optional<Clock::time_point> kill_at_;      // set once the group was asked to end
  bool killed_ = false;                           // SIGKILL sent
  Clock::time_point next_scan_ = Clock::now() + kEscapedScanInterval;
  int idle_wait_ = 1;  // ms, while no pipe is open and nothing tells of the end
};

}  // namespace

Result<Output> run(const Command& command) {
  ZUN_TRY_LET(child, spawn(command));
  struct Forget {
    pid_t group;
    ~Forget() { forget_child_group(group); }
  } forget{child.pid};
  auto exit_watch = ExitWatch::open(child.pid);
  if (!exit_watch) {
    // Nothing could wait for it: it is ended rather than left running unwatched.
    ::kill(-child.pid, SIGKILL);
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(child.out);
    close_fd(child.err);
    return fail("Could not watch the started program: " + exit_watch.error());
  }
  if (command.on_spawn) command.on_spawn(static_cast<long>(child.pid));
  Run watched(command, child, std::move(*exit_watch));
  ZUN_TRY(watched.watch());
  return watched.finish();
}

}  // namespace zun::process

#include "support/process.h"

#include "support/child_groups.h"
#include "support/escaped_processes.h"
#include "support/proc_stat.h"
#include "support/process_spawn.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zun::process {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kEscapedScanInterval = std::chrono::seconds(1);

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

int poll_timeout(Clock::time_point now, std::optional<Clock::time_point> until) {
  if (!until) return static_cast<int>(kTick.count());
  if (*until <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1;
  return static_cast<int>(std::min<long long>(left, kTick.count()));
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

// The run of one started child, from its start to its end: waits for its output, its
// end, the cancel flag and the deadline (at most a tick at a time), and handles each.
// Both pipes are drained together so that a child filling one of them never blocks
// while the other is waited on.
class Run {
 public:
  Run(const Command& command, Child& child)
      : command_(command), pid_(child.pid), escaped_(child.pid, child.marker) {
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

  // Reaps the child once it has ended; from then on its output is drained for
  // `drain_grace` at most.
  Status note_end(Clock::time_point now) {
    if (exited_) return {};
    const pid_t reaped = ::waitpid(pid_, &status_, WNOHANG);
    if (reaped == pid_) {
      exited_ = true;
      drain_until_ = now + command_.drain_grace;
    } else if (reaped < 0 && errno != EINTR) {
      return fail(os_text(errno));
    }
    return {};
  }

  // The cancel flag and the deadline end the group (SIGTERM, SIGKILL after
  // `kill_grace`); descendants re-parented here are noted while they can still be
  // recognised.
  void handle_requests(Clock::time_point now) {
    if (!exited_ && !kill_at_) {
      const bool cancelled = command_.cancel && command_.cancel->load();
      const bool late = command_.deadline && now >= *command_.deadline;
      if (cancelled || late) {
        output_.ending = cancelled ? Ending::Cancelled : Ending::TimedOut;
        ::kill(-pid_, SIGTERM);
        kill_at_ = now + command_.kill_grace;
      }
    }
    if (escaped_.watching() && now >= next_scan_) {
      escaped_.scan();
      next_scan_ = now + kEscapedScanInterval;
    }
    if (!exited_ && kill_at_ && now >= *kill_at_) {
      ::kill(-pid_, SIGKILL);
      kill_at_ = now + std::chrono::hours(24);  // once
    }
  }

  // Waits until a pipe has something or the tick is over: poll's answer.
  int wait_for_events(Clock::time_point now) {
    count_ = 0;
    for (Pipe& pipe : pipes_) {
      if (pipe.fd < 0) continue;
      fds_[count_] = {pipe.fd, POLLIN, 0};
      ready_[count_++] = &pipe;
    }
    int timeout = poll_timeout(now, exited_ ? drain_until_ : std::nullopt);
    if (count_ == 0) {
      // Both pipes closed: the child is about to end (or closed them itself); look
      // again soon, then less and less often.
      timeout = std::min(timeout, idle_wait_);
      idle_wait_ = std::min(idle_wait_ * 2, static_cast<int>(kTick.count()));
    }
    return ::poll(count_ ? fds_ : nullptr, count_, timeout);
  }

  void handle_output() {
    for (nfds_t i = 0; i < count_; ++i) {
      if (fds_[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) read_available(*ready_[i], command_);
    }
  }

  const Command& command_;
  const pid_t pid_;
  EscapedProcesses escaped_;
  Output output_;
  Pipe pipes_[2];
  pollfd fds_[2] = {};
  Pipe* ready_[2] = {};
  nfds_t count_ = 0;
  bool exited_ = false;
  int status_ = 0;
  std::optional<Clock::time_point> drain_until_;  // set once the child has ended
  std::optional<Clock::time_point> kill_at_;      // set once the group was asked to end
  Clock::time_point next_scan_ = Clock::now() + kEscapedScanInterval;
  int idle_wait_ = 1;  // ms, while no pipe is open
};

}  // namespace

Result<Output> run(const Command& command) {
  ZUN_TRY_LET(child, spawn(command));
  struct Forget {
    pid_t group;
    ~Forget() { forget_child_group(group); }
  } forget{child.pid};
  if (command.on_spawn) command.on_spawn(static_cast<long>(child.pid));
  Run watched(command, child);
  ZUN_TRY(watched.watch());
  return watched.finish();
}

}  // namespace zun::process

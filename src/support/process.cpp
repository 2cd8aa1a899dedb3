#include "support/process.h"

#include "support/child_groups.h"
#include "support/escaped_processes.h"
#include "support/process_identity.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zun::process {
namespace {

std::string os_text(int error) { return std::strerror(error); }

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Finds a bare program name on this process's PATH the way execvp does: the first
// executable regular file wins; if only non-executable candidates exist the error is
// EACCES, otherwise ENOENT.
Result<std::string> resolve(const std::string& program) {
  if (program.empty()) return fail(os_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  const std::string search = path_env ? path_env : "/bin:/usr/bin";
  bool denied = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = search.find(':', start);
    // An empty PATH entry means the current folder.
    std::string candidate = end == start ? std::string(".") : search.substr(start, end - start);
    candidate.append("/").append(program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = true;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return fail(os_text(denied ? EACCES : ENOENT));
}

// RAII holders for the spawn attribute objects.
struct FileActions {
  posix_spawn_file_actions_t value;
  FileActions() { posix_spawn_file_actions_init(&value); }
  ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct Attributes {
  posix_spawnattr_t value;
  Attributes() { posix_spawnattr_init(&value); }
  ~Attributes() { posix_spawnattr_destroy(&value); }
};

// Reads what one pipe has now into `sink` (when kept, up to `limit` bytes in all);
// closes the pipe at its end.
void read_available(int& fd, Stream stream, std::string* sink, std::size_t limit, const Command& command) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (sink && sink->size() < limit)
        sink->append(buffer, std::min(static_cast<std::size_t>(n), limit - sink->size()));
      if (command.on_output) command.on_output(stream, std::string_view(buffer, static_cast<std::size_t>(n)));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of stream, or an error that leaves nothing more to read.
    close_fd(fd);
    return;
  }
}

using Clock = std::chrono::steady_clock;
constexpr const char* kRunMarker = "ZUN_VELTO_RUN";
constexpr auto kTick = std::chrono::milliseconds(100);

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

constexpr auto kEscapedScanInterval = std::chrono::seconds(1);

// 128 random bits as hex.
std::string run_token() {
  std::random_device device;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 4; ++i) {
    const unsigned value = device();
    for (int shift = 28; shift >= 0; shift -= 4) token.push_back(kHex[(value >> shift) & 0xf]);
  }
  return token;
}

void set_entry(std::vector<std::string>& environment, const std::string& name, const std::string& value) {
  const std::string prefix = name + "=";
  std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
  environment.push_back(prefix + value);
}

int poll_timeout(Clock::time_point now, std::optional<Clock::time_point> until) {
  if (!until) return static_cast<int>(kTick.count());
  if (*until <= now) return 0;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now).count() + 1;
  return static_cast<int>(std::min<long long>(left, kTick.count()));
}

}  // namespace

Result<Output> run(const Command& command) {
  auto program = resolve(command.program);
  if (!program) return fail(program.error());

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const bool pipe_stdout = command.stdout_capture != Capture::Discard;
  if (pipe_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const int error = errno;
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    return fail(os_text(error));
  }
  auto close_all = [&] {
    close_fd(out_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[0]);
    close_fd(err_pipe[1]);
  };

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions.value, out_pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.value, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions.value, err_pipe[1], STDERR_FILENO);
  std::string cwd;
  if (command.cwd) {
    cwd = command.cwd->string();
    posix_spawn_file_actions_addchdir_np(&actions.value, cwd.c_str());
  }

  // The child starts with no blocked signals and default dispositions, whatever this
  // process ignores or blocks (SIGPIPE in particular), in a session of its own (and so
  // leading its own process group, without a controlling terminal).
  Attributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const std::string token = run_token();
  std::vector<std::string> base;
  if (command.env) {
    base = *command.env;
  } else {
    for (char** entry = environ; entry && *entry; ++entry) base.emplace_back(*entry);
  }
  const std::vector<std::string> environment = child_environment(std::move(base), token);
  std::vector<char*> envp;
  for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int spawn_error = ECANCELED;  // the process is ending: nothing new starts
  {
    ChildStart start;
    if (start.open()) {
      spawn_error = ::posix_spawn(&pid, program->c_str(), &actions.value, &attributes.value, argv.data(), envp.data());
      if (spawn_error == 0) start.add(pid);
    }
  }
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (spawn_error != 0) {
    close_all();
    if (spawn_error == ECANCELED && process_ending()) wait_for_process_end();
    return fail(os_text(spawn_error));
  }
  struct Forget {
    pid_t group;
    ~Forget() { forget_child_group(group); }
  } forget{pid};
  if (command.on_spawn) command.on_spawn(static_cast<long>(pid));

  // Drain both pipes together so that a child filling one of them never blocks while
  // we wait on the other; between reads, watch for the child's end, the cancel flag
  // and the deadline.
  EscapedProcesses escaped(pid, std::string(kRunMarker) + "=" + token);
  auto next_scan = Clock::now() + kEscapedScanInterval;
  Output output;
  bool exited = false;
  int status = 0;
  std::optional<Clock::time_point> drain_until;  // set once the child has ended
  std::optional<Clock::time_point> kill_at;      // set once the group was asked to end
  int idle_wait = 1;                             // ms, while no pipe is open
  while (true) {
    const auto now = Clock::now();
    if (!exited) {
      const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
      if (reaped == pid) {
        exited = true;
        drain_until = now + command.drain_grace;
      } else if (reaped < 0 && errno != EINTR) {
        const int error = errno;
        close_all();
        return fail(os_text(error));
      }
    }
    if (!exited && !kill_at) {
      const bool cancelled = command.cancel && command.cancel->load();
      const bool late = command.deadline && now >= *command.deadline;
      if (cancelled || late) {
        output.ending = cancelled ? Ending::Cancelled : Ending::TimedOut;
        ::kill(-pid, SIGTERM);
        kill_at = now + command.kill_grace;
      }
    }
    if (escaped.watching() && now >= next_scan) {
      // Descendants re-parented here are noted while they can still be recognised.
      escaped.scan();
      next_scan = now + kEscapedScanInterval;
    }
    if (!exited && kill_at && now >= *kill_at) {
      ::kill(-pid, SIGKILL);
      kill_at = now + std::chrono::hours(24);  // once
    }
    const bool pipes_open = out_pipe[0] >= 0 || err_pipe[0] >= 0;
    if (exited && (!pipes_open || now >= *drain_until)) break;

    pollfd fds[2];
    nfds_t count = 0;
    int* owners[2];
    std::string* sinks[2];
    Stream streams[2];
    std::size_t limits[2];
    if (out_pipe[0] >= 0) {
      fds[count] = {out_pipe[0], POLLIN, 0};
      owners[count] = &out_pipe[0];
      streams[count] = Stream::Out;
      limits[count] = std::string::npos;
      sinks[count++] = command.stdout_capture == Capture::Keep ? &output.out : nullptr;
    }
    if (err_pipe[0] >= 0) {
      fds[count] = {err_pipe[0], POLLIN, 0};
      owners[count] = &err_pipe[0];
      streams[count] = Stream::Err;
      limits[count] = kKeptErrorBytes;
      sinks[count++] = &output.err;
    }
    int timeout = poll_timeout(now, exited ? drain_until : std::nullopt);
    if (count == 0) {
      // Both pipes closed: the child is about to end (or closed them itself); look
      // again soon, then less and less often.
      timeout = std::min(timeout, idle_wait);
      idle_wait = std::min(idle_wait * 2, static_cast<int>(kTick.count()));
    }
    const int ready = ::poll(count ? fds : nullptr, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      close_all();  // cannot happen with valid descriptors; stop reading
      continue;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))
        read_available(*owners[i], streams[i], sinks[i], limits[i], command);
    }
  }
  close_all();
  // Ended on the way out of the process: whoever ends it also ends this group, and
  // the caller must not record the end as the child's own.
  if (process_ending()) wait_for_process_end();
  end_group(pid, command.kill_grace);
  escaped.end_all(command.kill_grace);

  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return output;
}

std::vector<std::string> child_environment(std::vector<std::string> base, const std::string& run_token) {
  set_entry(base, "GIT_TERMINAL_PROMPT", "0");
  set_entry(base, "SSH_ASKPASS_REQUIRE", "never");
  set_entry(base, kRunMarker, run_token);
  return base;
}

std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
  std::vector<std::string> result;
  const std::string prefix = name + "=";
  bool replaced = false;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    if (text.starts_with(prefix)) {
      if (replaced) continue;  // drop duplicates so the child sees one value
      text = prefix + value;
      replaced = true;
    }
    result.push_back(std::move(text));
  }
  if (!replaced) result.push_back(prefix + value);
  return result;
}

}  // namespace zun::process

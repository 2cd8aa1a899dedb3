#include "support/process.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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

void append_available(int& fd, std::string& sink) {
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
      return;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of stream, or an error that leaves nothing more to read.
    close_fd(fd);
    return;
  }
}

}  // namespace

Result<Output> run(const Command& command) {
  auto program = resolve(command.program);
  if (!program) return fail(program.error());

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  const bool keep_stdout = command.stdout_capture == Capture::Keep;
  if (keep_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_text(errno));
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
  if (keep_stdout) {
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
  // process ignores or blocks (SIGPIPE in particular).
  Attributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (command.env) {
    for (const auto& entry : *command.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, program->c_str(), &actions.value, &attributes.value, argv.data(), env);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (spawn_error != 0) {
    close_all();
    return fail(os_text(spawn_error));
  }

  // Drain both pipes together so that a child filling one of them never blocks
  // while we wait on the other.
  Output output;
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    pollfd fds[2];
    nfds_t count = 0;
    int* owners[2];
    std::string* sinks[2];
    if (out_pipe[0] >= 0) {
      fds[count] = {out_pipe[0], POLLIN, 0};
      owners[count] = &out_pipe[0];
      sinks[count++] = &output.out;
    }
    if (err_pipe[0] >= 0) {
      fds[count] = {err_pipe[0], POLLIN, 0};
      owners[count] = &err_pipe[0];
      sinks[count++] = &output.err;
    }
    const int ready = ::poll(fds, count, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; stop reading and reap
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) append_available(*owners[i], *sinks[i]);
    }
  }
  close_all();

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(os_text(errno));
  }
  if (WIFEXITED(status)) {
    output.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    output.signal = WTERMSIG(status);
  }
  return output;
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

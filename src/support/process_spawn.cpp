#include "support/process_spawn.h"

#include "support/child_groups.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace zun::process {
namespace {

constexpr const char* kRunMarker = "ZUN_VELTO_RUN";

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

// Both ends of the child's pipes; whatever is still open is closed at the end.
struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  }
};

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

std::vector<std::string> own_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (const auto& text : texts) result.push_back(const_cast<char*>(text.c_str()));
  result.push_back(nullptr);
  return result;
}

// Standard input from /dev/null, standard output into its pipe (or /dev/null),
// standard error into its pipe, and the working folder.
void plan_files(FileActions& actions, const Pipes& pipes, bool pipe_stdout, const std::optional<std::string>& cwd) {
  posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions.value, pipes.out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions.value, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions.value, pipes.err[1], STDERR_FILENO);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions.value, cwd->c_str());
}

// The child starts with no blocked signals and default dispositions, whatever this
// process ignores or blocks (SIGPIPE in particular), in a session of its own (and so
// leading its own process group, without a controlling terminal).
void plan_signals(Attributes& attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
}

}  // namespace

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

std::string os_text(int error) { return std::strerror(error); }

Result<Child> spawn(const Command& command) {
  ZUN_TRY_LET(program, resolve(command.program));
  Pipes pipes;
  const bool pipe_stdout = command.stdout_capture != Capture::Discard;
  if (pipe_stdout && ::pipe2(pipes.out, O_CLOEXEC) != 0) return fail(os_text(errno));
  if (::pipe2(pipes.err, O_CLOEXEC) != 0) return fail(os_text(errno));

  FileActions actions;
  const auto cwd = command.cwd ? std::optional<std::string>(command.cwd->string()) : std::nullopt;
  plan_files(actions, pipes, pipe_stdout, cwd);
  Attributes attributes;
  plan_signals(attributes);

  std::vector<std::string> args{command.program};
  args.insert(args.end(), command.args.begin(), command.args.end());
  const std::vector<char*> argv = pointers(args);
  const std::string token = run_token();
  const std::vector<std::string> environment = child_environment(command.env ? *command.env : own_environment(), token);
  const std::vector<char*> envp = pointers(environment);

  Child child;
  int spawn_error = ECANCELED;  // the process is ending: nothing new starts
  {
    ChildStart start;
    if (start.open()) {
      spawn_error = ::posix_spawn(&child.pid, program.c_str(), &actions.value, &attributes.value, argv.data(),
                                  envp.data());
      if (spawn_error == 0) start.add(child.pid);
    }
  }
  if (spawn_error != 0) {
    if (spawn_error == ECANCELED && process_ending()) wait_for_process_end();
    return fail(os_text(spawn_error));
  }
  std::swap(child.out, pipes.out[0]);
  std::swap(child.err, pipes.err[0]);
  child.marker = std::string(kRunMarker) + "=" + token;
  return child;
}

std::vector<std::string> child_environment(std::vector<std::string> base, const std::string& run_token) {
  set_entry(base, "GIT_TERMINAL_PROMPT", "0");
  set_entry(base, "SSH_ASKPASS_REQUIRE", "never");
  set_entry(base, kRunMarker, run_token);
  return base;
}

std::vector<std::string> environment_with(const std::string& name, const std::string& value) {
  return environment_with({{name, value}});
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> result = own_environment();
  for (const auto& [name, value] : entries) set_entry(result, name, value);
  return result;
}

}  // namespace zun::process

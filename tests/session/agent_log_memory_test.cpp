// An agent run that writes 20 MB, watched by its log: the log is written through and
// compacted on disk to its first 1 MiB, a marker and its last 8 MiB. The peak memory
// with and without the log is printed (from /proc/self/status, the peak reset through
// /proc/self/clear_refs before each run); bench/stream-memory.mjs compares it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "driver/agent_run.h"
#include "fixtures/fake_agent.h"
#include "fixtures/temp_dir.h"
#include "journal/agent_log.h"

namespace zun {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// How far above the resident size at its start a call took the peak, measured in a
// child process of its own so that every call starts from the same allocator state.
long peak_growth_kib(const std::function<void()>& call) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    call();
    const long growth = status_kib("VmHWM") - before;
    (void)!::write(fds[1], &growth, sizeof growth);
    ::_exit(0);
  }
  ::close(fds[1]);
  long growth = -1;
  if (::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return growth;
}

TEST(AgentLogMemory, ARunawayAgentsLogKeepsItsBeginningAndEnd) {
  if (status_kib("VmHWM") < 0) GTEST_SKIP() << "no /proc/self/status here";
  constexpr std::size_t k20MB = 20u << 20;
  TempDir dir;
  supervisor::ClaimedIssue issue;
  issue.issue_id = "iss_1";
  issue.repo = "acme/web";
  issue.number = 1;
  struct Case {
    const char* agent;
    std::string script;
    std::size_t extra_output;  // bytes besides the 20 MiB
  };
  const Case cases[] = {
      // Codex's standard output is not kept by the run; the log reads it all.
      {"codex", "yes 'codex event' | head -c " + std::to_string(k20MB) + "\nprintf 'DONE\\n' > \"$8\"\n", 0},
      // Claude Code's standard error is kept by the run whether or not it is logged.
      {"claude", "yes 'claude note' | head -c " + std::to_string(k20MB) + " >&2\nprintf '{\"result\":\"DONE\"}'\n", 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const fs::path program = test::write_script(dir / c.agent / c.agent, c.script);
    supervisor::AgentCommand command{program, "/usr/bin:/bin"};
    driver::AgentRunEnvironment env = driver::AgentRunEnvironment::current();
    env.temp_folder = dir.path();

    // In the measuring child: a wrong outcome ends it without an answer.
    const auto run = [&](const driver::AgentRunOptions& options) {
      auto outcome = driver::run_agent_with(c.agent, command, dir.path(), issue, env, options);
      if (!outcome || !std::holds_alternative<supervisor::Done>(*outcome)) ::_exit(1);
    };
    const fs::path log_path = dir / c.agent / "run.log";
    const long watched = peak_growth_kib([&] {
      journal::AgentLog log(log_path);
      driver::AgentRunOptions options;
      options.on_output = [&log](process::Stream, std::string_view chunk) { log.write(chunk); };
      run(options);
      log.finish();
    });
    const long unwatched = peak_growth_kib([&] { run({}); });
    std::cout << "[ figures  ] " << c.agent << ", 20 MiB of output: peak growth " << unwatched
              << " KiB unwatched, " << watched << " KiB with the log; log " << fs::file_size(log_path) << " bytes\n";
    ASSERT_GE(unwatched, 0);
    ASSERT_GE(watched, 0);
    // The figures are printed for a reader; they are compared in bench/stream-memory.mjs,
    // never here: a loaded machine or a sanitizer's shadow memory moves them. What the
    // test holds the log to is its content: the first 1 MiB, the marker, the last 8 MiB.
    const std::size_t total = k20MB + c.extra_output;
    EXPECT_EQ(fs::file_size(log_path), (9u << 20) + journal::dropped_marker(total - (9u << 20)).size());
  }
}

}  // namespace
}  // namespace zun

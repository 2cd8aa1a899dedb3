#include "support/process.h"

#include "fixtures/processes.h"
#include "fixtures/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <csignal>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <filesystem>
#include <string>
#include <sys/stat.h>

using zun::process::Capture;
using zun::process::Command;
using zun::process::run;
using zun::test::ScopedEnv;
using zun::test::TempDir;

namespace {

Command shell(const std::string& script) { return Command{"sh", {"-c", script}, std::nullopt, std::nullopt, Capture::Keep}; }

std::filesystem::path write_script(const TempDir& dir, const std::string& name, const std::string& body, bool executable) {
  auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path;
}

}  // namespace

TEST(ProcessRun, ReportsExitCodes) {
  for (int code : {0, 1, 2, 42, 255}) {
    auto result = run(shell("exit " + std::to_string(code)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, code);
    EXPECT_FALSE(result->signal);
    EXPECT_EQ(result->success(), code == 0);
  }
}

TEST(ProcessRun, ReportsTheTerminatingSignal) {
  for (int sig : {SIGTERM, SIGKILL, SIGPIPE}) {
    auto result = run(shell("echo before; kill -" + std::to_string(sig) + " $$; echo after"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->signal, sig);
    EXPECT_FALSE(result->exit_code);
    EXPECT_FALSE(result->success());
    EXPECT_EQ(result->out, "before\n");
  }
}

TEST(ProcessRun, CapturesBothStreamsAndPassesArgumentsLiterally) {
  auto result = run(Command{"printf", {"%s|", "a b", "$HOME", "*", "'q'", ""}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "a b|$HOME|*|'q'||");
  EXPECT_EQ(result->err, "");

  auto both = run(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->out, "out");
  EXPECT_EQ(both->err, "err");
  EXPECT_EQ(both->exit_code, 3);
}

TEST(ProcessRun, StartFailuresCarryTheSystemText) {
  TempDir dir;
  const auto not_executable = write_script(dir, "plain", "exit 0", false);
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"zun-no-such-program-anywhere", "No such file or directory"},
      {(dir / "missing").string(), "No such file or directory"},
      {"/nonexistent-folder/program", "No such file or directory"},
      {"", "No such file or directory"},
      {not_executable.string(), "Permission denied"},
      {dir.path().string(), "Permission denied"},
  };
  for (const auto& c : cases) {
    auto result = run(Command{c.program, {}});
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error(), c.error) << c.program;
  }
}

TEST(ProcessRun, BareNamesAreFoundOnThisProcessPathNotTheChildEnvironment) {
  TempDir dir;
  write_script(dir, "bin/zun-probe", "echo probe-ran", true);
  write_script(dir, "other/zun-denied", "exit 0", false);
  ScopedEnv path("PATH", (dir / "other").string() + ":" + (dir / "bin").string() + ":/usr/bin:/bin");

  Command command{"zun-probe", {}};
  command.env = std::vector<std::string>{"PATH=/nowhere"};
  auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "probe-ran\n");

  auto denied = run(Command{"zun-denied", {}});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied");

  // An executable later on PATH wins over a non-executable earlier one, as with execvp.
  write_script(dir, "bin/zun-denied", "echo second", true);
  auto found = run(Command{"zun-denied", {}});
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->out, "second\n");
}

TEST(ProcessRun, WorkingFolder) {
  TempDir dir;
  Command command{"pwd", {}};
  command.cwd = dir.path();
  auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, dir.path().string() + "\n");

  command.cwd = dir / "missing";
  auto missing = run(command);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ProcessRun, EnvironmentOverrideIsTheWholeEnvironment) {
  Command command{"/usr/bin/env", {}};
  command.env = std::vector<std::string>{"ZUN_A=1", "ZUN_B=two words"};
  auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "ZUN_A=1\nZUN_B=two words\n");

  ScopedEnv inherited("ZUN_INHERITED", "yes");
  auto inherit = run(shell("printf %s \"$ZUN_INHERITED\""));
  ASSERT_TRUE(inherit) << inherit.error();
  EXPECT_EQ(inherit->out, "yes");
}

TEST(ProcessRun, EnvironmentWithAddsOrReplacesOneEntry) {
  ScopedEnv existing("ZUN_EXISTING", "old");
  ScopedEnv absent("ZUN_ABSENT", std::nullopt);
  for (const auto& [name, value] : {std::pair{"ZUN_EXISTING", "new"}, std::pair{"ZUN_ABSENT", "added"}}) {
    auto env = zun::process::environment_with(name, value);
    Command command{"sh", {"-c", std::string("printf %s \"$") + name + "\"; env | grep -c '^" + name + "='"}};
    command.env = env;
    auto result = run(command);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, std::string(value) + "1\n") << name;
  }
  // Everything else is carried over.
  auto env = zun::process::environment_with("ZUN_ABSENT", "x");
  EXPECT_NE(std::find(env.begin(), env.end(), "ZUN_EXISTING=old"), env.end());
}

TEST(ProcessRun, StandardInputIsEmpty) {
  auto cat = run(Command{"cat", {}});
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_EQ(cat->out, "");
  EXPECT_EQ(cat->exit_code, 0);

  auto target = run(shell("readlink /proc/self/fd/0"));
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->out, "/dev/null\n");
}

TEST(ProcessRun, LargeInterleavedOutputOnBothStreams) {
  // 40 chunks of 100,000 bytes on each stream, alternating; every chunk is larger
  // than a pipe's buffer, so reading one stream at a time would stall the child.
  const std::string script =
      "awk 'BEGIN { o = \"oooooooooo\"; e = \"eeeeeeeeee\"; while (length(o) < 100000) { o = o o; e = e e } "
      "o = substr(o, 1, 100000); e = substr(e, 1, 100000); "
      "for (i = 0; i < 40; i++) { printf \"%s\", o; fflush(); printf \"%s\", e > \"/dev/stderr\"; fflush(\"/dev/stderr\") } }'";
  auto result = run(shell(script));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  ASSERT_EQ(result->out.size(), 4'000'000u);
  ASSERT_EQ(result->err.size(), 4'000'000u);
  EXPECT_EQ(result->out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(result->err.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessRun, DiscardedStandardOutputGoesToDevNull) {
  Command command = shell("echo out; t=$(readlink /proc/$$/fd/1); echo \"$t\" >&2");
  command.stdout_capture = Capture::Discard;
  auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "/dev/null\n");
  EXPECT_EQ(result->exit_code, 0);
}

TEST(ProcessRun, ObservedStandardOutputReachesTheCallbackButIsNotKept) {
  Command command = shell("printf one; printf two >&2; printf three");
  command.stdout_capture = zun::process::Capture::Observe;
  std::string seen_out;
  std::string seen_err;
  command.on_output = [&](zun::process::Stream stream, std::string_view chunk) {
    (stream == zun::process::Stream::Out ? seen_out : seen_err).append(chunk);
  };
  auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "");
  EXPECT_EQ(result->err, "two");
  EXPECT_EQ(seen_out, "onethree");
  EXPECT_EQ(seen_err, "two");
}

TEST(ProcessRun, ChildInheritsNoDescriptorOfTheRunner) {
  // Descriptors this test process itself passes on (opened without close-on-exec).
  std::set<int> inherited;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) inherited.insert(fd);
  }
  auto result = run(Command{"ls", {"/proc/self/fd"}});
  ASSERT_TRUE(result) << result.error();
  std::istringstream lines(result->out);
  std::set<int> extra;
  for (std::string line; std::getline(lines, line);) {
    const int fd = std::stoi(line);
    if (fd > 2 && !inherited.contains(fd)) extra.insert(fd);
  }
  // Only the descriptor that ls opens to read the folder itself.
  EXPECT_LE(extra.size(), 1u) << result->out;
}

TEST(ProcessRun, ChildStartsWithDefaultSignalHandling) {
  // Ignored and blocked signals of this process must not carry over to the child.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  auto piped = run(shell("kill -PIPE $$; exit 7"));
  auto termed = run(shell("kill -TERM $$; exit 7"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(piped) << piped.error();
  ASSERT_TRUE(termed) << termed.error();
  EXPECT_EQ(piped->signal, SIGPIPE);
  EXPECT_EQ(termed->signal, SIGTERM);
}

using zun::test::read_pid;

// A child that leaves a background process behind, holding its pipes or not: the run
// ends with the child, keeps what was written before and shortly after, and nothing
// of the group is left running.
TEST(ProcessGroup, LeftoverProcessesDoNotHoldTheRunAndAreEnded) {
  TempDir dir;
  const auto pid_file = dir.path() / "bg.pid";
  const struct {
    const char* name;
    std::string script;
    std::string out;
  } cases[] = {
      {"holds the pipes", "echo before; (sleep 0.1; echo from-background; exec sleep 600) & echo $! > " +
                              pid_file.native() + "; exit 0",
       "before\nfrom-background\n"},
      {"ignores SIGTERM", "echo before; (trap '' TERM; exec sleep 600) & echo $! > " + pid_file.native() + "; exit 0",
       "before\n"},
      {"closed its pipes", "exec sleep 600 >/dev/null 2>&1 & echo $! > " + pid_file.native() + "; exit 0", ""},
  };
  for (const auto& c : cases) {
    Command command = shell(c.script);
    command.kill_grace = std::chrono::milliseconds(300);
    auto result = run(command);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->exit_code, 0) << c.name;
    EXPECT_EQ(result->ending, zun::process::Ending::Exited) << c.name;
    EXPECT_EQ(result->out, c.out) << c.name;
    const pid_t leftover = read_pid(pid_file);
    ASSERT_GT(leftover, 0) << c.name;
    EXPECT_FALSE(zun::test::process_running(leftover)) << c.name << ": the background process still runs";
  }
}

TEST(ProcessGroup, CancelAndDeadlineEndTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "bg.pid";
  const std::string script = "echo started; sleep 600 & echo $! > " + pid_file.native() + "; wait";
  std::atomic<bool> cancel{false};

  Command cancelled = shell(script);
  cancelled.cancel = &cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  auto first = run(cancelled);
  stopper.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->ending, zun::process::Ending::Cancelled);
  EXPECT_EQ(first->signal, SIGTERM);
  EXPECT_EQ(first->out, "started\n");
  EXPECT_FALSE(zun::test::process_running(read_pid(pid_file)));

  Command late = shell(script);
  late.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto second = run(late);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->ending, zun::process::Ending::TimedOut);
  EXPECT_FALSE(zun::test::process_running(read_pid(pid_file)));

  // A child that ignores SIGTERM is killed once the grace has passed.
  Command stubborn = shell("trap '' TERM; echo up; while :; do sleep 0.05; done");
  stubborn.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  stubborn.kill_grace = std::chrono::milliseconds(200);
  auto third = run(stubborn);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->ending, zun::process::Ending::TimedOut);
  EXPECT_EQ(third->signal, SIGKILL);
}

TEST(ProcessRun, OutputCallbackSeesEveryChunkInArrivalOrder) {
  std::string out, err, both;
  Command command = shell("printf a; sleep 0.05; printf b >&2; sleep 0.05; printf c; sleep 0.05; printf d >&2");
  command.on_output = [&](zun::process::Stream stream, std::string_view chunk) {
    (stream == zun::process::Stream::Out ? out : err).append(chunk);
    both.append(chunk);
  };
  auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(both, "abcd");
  EXPECT_EQ(out, result->out);
  EXPECT_EQ(err, result->err);
  EXPECT_EQ(result->out, "ac");
}

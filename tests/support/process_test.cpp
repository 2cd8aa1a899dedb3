/*
 * Runs real programs through `run` and checks what comes back: exit code or signal, kept output,
 * how the run ended, and which processes are left. The ProcessRun tests cover starting a child,
 * its environment, descriptors and signals, and the handling of its output. The ProcessGroup tests
 * end children by stop request, deadline or leftover cleanup. The EscapedProcesses tests first
 * make this process a child subreaper, so that orphans come back to it. Scripts write the pids of
 * background processes to files in a temporary folder, where the test reads them once it needs to
 * look the process up.
 */
#include "support/process.h"
#include "support/platform.h"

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
#include <sys/wait.h>
#include <spawn.h>
#include <vector>

// Handed to posix_spawnp for the one child that is started here without `run`.
extern char** environ;

using zun::process::Capture;
using zun::process::Command;
using zun::process::run;
using zun::test::ScopedEnv;
using zun::test::TempDir;

namespace {

// `sh` is a bare name, so it is looked up on this process's PATH. The command inherits the
// environment and keeps standard output; tests change fields such as `cancel` or `deadline` on the
// returned value before they run it.
Command shell(const std::string& script) { return Command{"sh", {"-c", script}, std::nullopt, std::nullopt, Capture::Keep}; }

// With `executable` false the file exists but has no execute bit, which gives the tests a program
// that is found and still cannot be started.
std::filesystem::path write_script(const TempDir& dir, const std::string& name, const std::string& body, bool executable) {
  auto path = dir.write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
  return path;
}

}  // namespace

TEST(ProcessRun, ReportsExitCodes) {
  // 255 is the largest exit code a process can hand to its parent, since the status keeps eight
  // bits.
  for (int code : {0, 1, 2, 42, 255}) {
    auto result = run(shell("exit " + std::to_string(code)));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->exit_code, code);
    // A run that exited has no signal, and one that was killed has no exit code; the next test
    // checks the other half.
    EXPECT_FALSE(result->signal);
    EXPECT_EQ(result->success(), code == 0);
  }
}

TEST(ProcessRun, ReportsTheTerminatingSignal) {
  for (int sig : {SIGTERM, SIGKILL, SIGPIPE}) {
    // `$$` is the shell itself, so it dies before the second echo. What it wrote earlier must
    // still be kept.
    auto result = run(shell("echo before; kill -" + std::to_string(sig) + " $$; echo after"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->signal, sig);
    EXPECT_FALSE(result->exit_code);
    EXPECT_FALSE(result->success());
    EXPECT_EQ(result->out, "before\n");
  }
}

TEST(ProcessRun, CapturesBothStreamsAndPassesArgumentsLiterally) {
  // printf repeats its format for each argument, so five arguments give five bars, and the empty
  // last one shows as the second of the two closing bars. No shell is involved, so `$HOME` and `*`
  // stay as they are.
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
  // The rows tell a path that leads nowhere, the empty name included, from one that exists but
  // cannot be executed, such as a folder.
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
    // A program that cannot be started is an error of the run, not a result with an exit code.
    ASSERT_FALSE(result) << c.program;
    EXPECT_EQ(result.error(), c.error) << c.program;
  }
}

TEST(ProcessRun, BareNamesAreFoundOnThisProcessPathNotTheChildEnvironment) {
  TempDir dir;
  write_script(dir, "bin/zun-probe", "echo probe-ran", true);
  write_script(dir, "other/zun-denied", "exit 0", false);
  // `other` comes before `bin`, so a name present in both is met first as the file that cannot be
  // executed.
  ScopedEnv path("PATH", (dir / "other").string() + ":" + (dir / "bin").string() + ":/usr/bin:/bin");

  Command command{"zun-probe", {}};
  // With this PATH the child's own environment cannot lead to the program. The script still works
  // because it names /bin/sh in full and echo is built into the shell.
  command.env = std::vector<std::string>{"PATH=/nowhere"};
  auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "probe-ran\n");

  auto denied = run(Command{"zun-denied", {}});
  ASSERT_FALSE(denied);
  // The file that was found but refused decides the error, although the later folders do not have
  // the name at all.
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

  // The program is the same and can be found; the missing folder alone makes the start fail.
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
  // Only the entries every child gets are added.
  const std::string out = result->out;
  // The given entries come first and in their order, then the added ones. The last value differs
  // from run to run, so the text is compared only up to its equals sign.
  EXPECT_TRUE(out.starts_with("ZUN_A=1\nZUN_B=two words\nGIT_TERMINAL_PROMPT=0\nSSH_ASKPASS_REQUIRE=never\nZUN_VELTO_RUN="))
      << out;
  // Two given entries and three added ones make five lines. Anything inherited from this process
  // would raise the count.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;

  // `env` is not set on this command, so the child gets this process's environment as it is when
  // the run starts.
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
    // The script prints the value and then how many lines the child's environment has for that
    // name, so the two rounds expect "new1" and "added1".
    Command command{"sh", {"-c", std::string("printf %s \"$") + name + "\"; env | grep -c '^" + name + "='"}};
    command.env = env;
    auto result = run(command);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->out, std::string(value) + "1\n") << name;
  }
  // Everything else is carried over.
  auto env = zun::process::environment_with("ZUN_ABSENT", "x");
  // The old value is still there because `environment_with` returns a list and leaves this
  // process's environment alone.
  EXPECT_NE(std::find(env.begin(), env.end(), "ZUN_EXISTING=old"), env.end());
}

TEST(ProcessRun, StandardInputIsEmpty) {
  // Without arguments cat reads standard input to its end, so an input that stayed open would keep
  // the run from finishing.
  auto cat = run(Command{"cat", {}});
  ASSERT_TRUE(cat) << cat.error();
  EXPECT_EQ(cat->out, "");
  EXPECT_EQ(cat->exit_code, 0);

  // readlink inherits descriptor 0 from the shell, so its own link shows what the child was given.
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
  Command command = shell(script);
  // Counted in the callback because the result keeps just part of this stream.
  std::size_t err_seen = 0;
  command.on_output = [&](zun::process::Stream stream, std::string_view chunk) {
    if (stream == zun::process::Stream::Err) err_seen += chunk.size();
  };
  auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  // 40 chunks of 100,000 bytes make 4,000,000 on each stream. Standard output is kept whole, while
  // standard error reaches the callback whole and is cut in the result.
  ASSERT_EQ(result->out.size(), 4'000'000u);
  EXPECT_EQ(err_seen, 4'000'000u);
  ASSERT_EQ(result->err.size(), zun::process::kKeptErrorBytes);
  // Each stream carries a single letter, so any other character would mean that bytes ended up in
  // the wrong stream.
  EXPECT_EQ(result->out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(result->err.find_first_not_of('e'), std::string::npos);
}

TEST(ProcessRun, DiscardedStandardOutputGoesToDevNull) {
  // `$$` is still the outer shell's pid inside the command substitution. With /proc/self the link
  // would show the substitution's own pipe instead. The answer goes to standard error because
  // standard output is the stream being discarded.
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
  // "one" and "three" may arrive as one chunk or as several, so the pieces are joined before they
  // are compared.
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
    // fcntl answers -1 for a number that is no longer open, and such an entry is skipped.
    // Descriptors marked close-on-exec vanish when the child's program starts, so the others are
    // the ones it may rightly show.
    const int flags = ::fcntl(fd, F_GETFD);
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) inherited.insert(fd);
  }
  auto result = run(Command{"ls", {"/proc/self/fd"}});
  ASSERT_TRUE(result) << result.error();
  std::istringstream lines(result->out);
  std::set<int> extra;
  for (std::string line; std::getline(lines, line);) {
    // ls prints one name per line when its output is not a terminal, and the names here are
    // descriptor numbers.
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
  // An ignored signal stays ignored, and a blocked one stays blocked, across both fork and exec,
  // so the runner has to reset them for the child.
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  // If the ignored SIGPIPE or the blocked SIGTERM carried over, the shell would survive its own
  // kill and exit with 7, and no signal would be reported.
  auto piped = run(shell("kill -PIPE $$; exit 7"));
  auto termed = run(shell("kill -TERM $$; exit 7"));

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // The old mask and handler are back before the first ASSERT, because a failing ASSERT leaves the
  // test at once and would skip restoring them.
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
  // The first two background processes keep the output pipe open for 600 seconds, so a run that
  // waited for end of file would hang. The third has closed it and can be found by its group
  // alone.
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
    // The row that ignores SIGTERM lasts until the grace is over, so a short one keeps the test
    // quick.
    command.kill_grace = std::chrono::milliseconds(300);
    auto result = run(command);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->exit_code, 0) << c.name;
    // Ending the leftovers does not change how the run counts: the child itself exited on its own.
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
  // `wait` keeps the shell alive beside its background sleep, so there are two processes to end,
  // and the pid file names the one that is not the run's direct child.
  const std::string script = "echo started; sleep 600 & echo $! > " + pid_file.native() + "; wait";
  zun::process::StopSignal cancel;

  Command cancelled = shell(script);
  cancelled.cancel = &cancel;
  // `run` blocks the calling thread, so the request has to come from another one.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.request();
  });
  auto first = run(cancelled);
  stopper.join();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->ending, zun::process::Ending::Cancelled);
  EXPECT_EQ(first->signal, SIGTERM);
  EXPECT_EQ(first->out, "started\n");
  EXPECT_FALSE(zun::test::process_running(read_pid(pid_file)));

  Command late = shell(script);
  // The deadline is a point in time, not a duration, so it is worked out right before the run that
  // uses it.
  late.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  auto second = run(late);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->ending, zun::process::Ending::TimedOut);
  EXPECT_FALSE(zun::test::process_running(read_pid(pid_file)));

  // A child that ignores SIGTERM is killed once the grace has passed.
  Command stubborn = shell("trap '' TERM; echo up; while :; do sleep 0.05; done");
  // The 100 ms must be enough for the shell to set its trap, or SIGTERM would end it. SIGKILL then
  // follows about 200 ms later, some 300 ms after the start.
  stubborn.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  stubborn.kill_grace = std::chrono::milliseconds(200);
  auto third = run(stubborn);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->ending, zun::process::Ending::TimedOut);
  EXPECT_EQ(third->signal, SIGKILL);
}

// A child with nothing to read (its pipes closed, or quiet) is still ended by a stop
// request, whenever it comes, and by the deadline: the run does not depend on output
// to wake up.
TEST(ProcessGroup, StopRequestAndDeadlineReachAQuietChild) {
  // `exec` in the scripts replaces the shell with sleep, so the pid given to `on_spawn` is that of
  // the sleeping process itself.
  const struct {
    const char* name;
    const char* script;
    bool request_before;
    bool request_during;
    bool deadline;
    zun::process::Ending ending;
  } cases[] = {
      {"requested before the start", "exec sleep 600 >/dev/null 2>&1", true, false, false,
       zun::process::Ending::Cancelled},
      {"requested while it sleeps, pipes closed", "exec sleep 600 >/dev/null 2>&1", false, true, false,
       zun::process::Ending::Cancelled},
      {"requested while it sleeps, pipes open", "echo up; exec sleep 600", false, true, false,
       zun::process::Ending::Cancelled},
      {"deadline, pipes closed", "exec sleep 600 >/dev/null 2>&1", false, false, true,
       zun::process::Ending::TimedOut},
  };
  for (const auto& c : cases) {
    zun::process::StopSignal stop;
    // A request made this early is not lost: the signal stays requested, and the row expects the
    // same SIGTERM and the same ending as one made during the run.
    if (c.request_before) stop.request();
    Command command = shell(c.script);
    command.cancel = &stop;
    long started = 0;
    command.on_spawn = [&](long pid) { started = pid; };
    if (c.deadline) command.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    // The thread is started for every row and returns at once where no request is wanted, so the
    // join below needs no condition. `stop` is declared first and outlives it.
    std::thread stopper([&] {
      if (!c.request_during) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request();
    });
    auto result = run(command);
    stopper.join();
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->ending, c.ending) << c.name;
    EXPECT_EQ(result->signal, SIGTERM) << c.name;
    // The question is whether the pid exists at all, so the child must have been reaped as well as
    // ended.
    EXPECT_FALSE(zun::test::process_exists(started)) << c.name;
  }
}

// One stop request ends every run that shares it.
TEST(ProcessGroup, OneStopRequestEndsEveryRunSharingIt) {
  zun::process::StopSignal stop;
  // The endings start as Exited, so a run that fails and writes nothing cannot pass for a
  // cancelled one. The vector has its full size from the start, since the threads hold references
  // to its elements.
  std::vector<zun::process::Ending> endings(2, zun::process::Ending::Exited);
  std::vector<std::thread> runs;
  for (auto& ending : endings)
    runs.emplace_back([&stop, &ending] {
      Command command = shell("exec sleep 600");
      command.cancel = &stop;
      auto result = run(command);
      if (result) ending = result->ending;
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop.request();
  for (auto& thread : runs) thread.join();
  for (const auto ending : endings) EXPECT_EQ(ending, zun::process::Ending::Cancelled);
}

TEST(ProcessRun, OutputCallbackSeesEveryChunkInArrivalOrder) {
  std::string out, err, both;
  // The pauses keep the writes apart. Without them bytes could be waiting in both pipes at once,
  // and nothing would tell which came first.
  Command command = shell("printf a; sleep 0.05; printf b >&2; sleep 0.05; printf c; sleep 0.05; printf d >&2");
  command.on_output = [&](zun::process::Stream stream, std::string_view chunk) {
    (stream == zun::process::Stream::Out ? out : err).append(chunk);
    both.append(chunk);
  };
  auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(both, "abcd");
  // Both streams stay far below any limit here, so the callback and the result must agree byte for
  // byte.
  EXPECT_EQ(out, result->out);
  EXPECT_EQ(err, result->err);
  EXPECT_EQ(result->out, "ac");
}

// Fields of /proc/<pid>/stat after the command name: state, ppid, pgrp, session, tty_nr.
std::vector<long> stat_fields(const std::string& stat) {
  // The command name stands in parentheses and may itself hold spaces or a closing one, so the
  // fields are counted from the last `)`. Adding 2 steps over it and the space behind it.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  std::vector<long> fields(4);
  // The state is read but not returned, so index 0 is the parent, 1 the process group, 2 the
  // session and 3 the terminal.
  rest >> state >> fields[0] >> fields[1] >> fields[2] >> fields[3];
  return fields;
}

// No child can wait on a terminal: each leads a session of its own (so it has no
// controlling terminal), and its process group is still its pid.
TEST(ProcessRun, ChildLeadsASessionOfItsOwnWithoutATerminal) {
  // cat is a process of its own, but it reads the entry of `$$`, the shell that leads the session.
  auto result = run(shell("echo $$; cat /proc/$$/stat"));
  ASSERT_TRUE(result) << result.error();
  std::istringstream out(result->out);
  long pid = 0;
  std::string stat;
  out >> pid;
  // Reading the number leaves its line end behind. `std::ws` skips it, or getline would return an
  // empty line.
  std::getline(out >> std::ws, stat);
  const auto fields = stat_fields(stat);
  EXPECT_EQ(fields[1], pid) << "process group";
  EXPECT_EQ(fields[2], pid) << "session";
  EXPECT_EQ(fields[3], 0) << "controlling terminal";
}

TEST(ProcessRun, EveryChildIsKeptFromPromptingAndCarriesItsRunsToken) {
  const std::string print = "printf '%s|%s|%s' \"$GIT_TERMINAL_PROMPT\" \"$SSH_ASKPASS_REQUIRE\" \"$ZUN_VELTO_RUN\"";
  // Both variables get the opposite of what the child should see, so plain inheritance would fail
  // the check.
  ScopedEnv prompt("GIT_TERMINAL_PROMPT", "1");
  ScopedEnv askpass("SSH_ASKPASS_REQUIRE", "force");
  Command inherited = shell(print);
  Command given = shell(print);
  // This list holds one setting with the wrong value, leaves one out and gives the token twice, so
  // entries must be replaced as well as added, duplicates included.
  given.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "GIT_TERMINAL_PROMPT=1", "ZUN_VELTO_RUN=outer",
                                       "ZUN_VELTO_RUN=outer2"};
  std::set<std::string> tokens;
  // The same command runs twice, which shows that the token belongs to the run and not to the
  // command.
  for (const Command* command : {&inherited, &given, &inherited}) {
    auto result = run(*command);
    ASSERT_TRUE(result) << result.error();
    const std::string& out = result->out;
    ASSERT_TRUE(out.starts_with("0|never|")) << out;
    // "0|never|" is 8 characters long, so the rest is the token. An outer value such as "outer2"
    // would fail the length check.
    const std::string token = out.substr(8);
    EXPECT_EQ(token.size(), 32u) << out;
    tokens.insert(token);
  }
  EXPECT_EQ(tokens.size(), 3u) << "every run has a token of its own";
}

// Standard error is kept only up to its limit; the callback still sees all of it.
TEST(ProcessRun, StandardErrorIsKeptOnlyUpToItsLimit) {
  // tr turns 3,000,000 zero bytes into as many letters, which has to be more than the limit for
  // the cut to show.
  Command command = shell("head -c 3000000 /dev/zero | tr '\\0' e >&2; echo done");
  std::size_t observed = 0;
  command.on_output = [&](zun::process::Stream stream, std::string_view chunk) {
    if (stream == zun::process::Stream::Err) observed += chunk.size();
  };
  auto result = run(command);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "done\n");
  // All the bytes are alike, so this checks how much is kept and not which part of it.
  EXPECT_EQ(result->err, std::string(zun::process::kKeptErrorBytes, 'e'));
  EXPECT_EQ(observed, 3000000u);
}

// With this process a child subreaper, descendants that left the run's process group
// come back to it when their parent ends; the run ends them with the group and reaps
// them, so neither a process nor a zombie is left.
TEST(EscapedProcesses, DescendantsThatLeftTheGroupEndWithTheRunAndAreReaped) {
  // Without this an orphan would go to init or to another subreaper, and this process could not
  // wait for it.
  ASSERT_TRUE(zun::platform::become_child_subreaper());
  TempDir dir;
  const auto pids = dir.path() / "pids";
  // `$!` is the pid of the escaped process itself: a background job of this shell does not lead a
  // group, so setsid starts its program without forking. The file is appended to because one row
  // notes two pids.
  const std::string note = " & echo $! >> " + pids.native();
  const struct {
    const char* name;
    std::string script;
    bool time_limit;
  } cases[] = {
      {"setsid, then exit", "setsid sleep 600" + note + "; echo DONE", false},
      {"setpgid, then exit", "perl -e 'setpgrp(0, 0); exec \"sleep\", \"600\"'" + note + "; echo DONE", false},
      {"setsid leader with a child of its own",
       "setsid sh -c 'sleep 600 & echo $! >> " + pids.native() + "; wait'" + note + "; echo DONE", false},
      {"ignores SIGTERM", "setsid sh -c \"trap '' TERM; sleep 600\"" + note + "; echo DONE", false},
      {"setsid, then the time limit", "setsid sleep 600" + note + "; sleep 600", true},
      {"setpgid, then the time limit", "perl -e 'setpgrp(0, 0); exec \"sleep\", \"600\"'" + note + "; sleep 600",
       true},
  };
  for (const auto& c : cases) {
    // The scripts append, so pids of the row before would otherwise be checked again and would
    // hide a row that noted none.
    std::filesystem::remove(pids);
    Command command = shell(c.script + "\n");
    command.kill_grace = std::chrono::milliseconds(500);
    // The time limit comes once the escaped processes are surely running.
    if (c.time_limit) command.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto result = run(command);
    ASSERT_TRUE(result) << c.name << ": " << result.error();
    EXPECT_EQ(result->ending, c.time_limit ? zun::process::Ending::TimedOut : zun::process::Ending::Exited) << c.name;
    std::ifstream in(pids);
    int count = 0;
    for (long pid = 0; in >> pid; ++count)
      EXPECT_FALSE(zun::test::process_exists(pid)) << c.name << ": " << pid << " is left (running or unreaped)";
    // With no pid in the file the loop above would check nothing and pass, so at least one must
    // have been read.
    EXPECT_GT(count, 0) << c.name;
  }
}

// Only the run's own descendants are ended and reaped: a process another run left
// outside its group, and a child this process started itself, are not touched.
TEST(EscapedProcesses, OtherChildrenOfThisProcessAreLeftAlone) {
  ASSERT_TRUE(zun::platform::become_child_subreaper());
  TempDir dir;
  // The script writes the pid to a temporary name and renames it, so once this file exists its
  // content is complete.
  const auto other_pid = dir.path() / "other.pid";
  // The other run's shell loops until this file appears, which lets the test decide when that run
  // ends.
  const auto gate = dir.path() / "gate";

  // Another run, still going, whose escaped process has already come back here.
  std::thread other([&] {
    (void)run(shell("setsid sleep 600 & echo $! > " + other_pid.native() + ".tmp; mv " + other_pid.native() +
                    ".tmp " + other_pid.native() + "; while [ ! -e " + gate.native() + " ]; do sleep 0.05; done"));
  });
  // A child of this process's own, outside any run.
  pid_t own = -1;
  // posix_spawnp takes pointers to writable characters, which string literals do not give.
  char arg0[] = "sleep";
  char arg1[] = "600";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawnp(&own, "sleep", nullptr, nullptr, argv, environ), 0);

  // The wait has a limit, so a script that fails to write its pid shows up as a failed check and
  // not as a hang.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!std::filesystem::exists(other_pid) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const long escaped = read_pid(other_pid);
  ASSERT_GT(escaped, 0);

  // This run leaves an escaped process too, so its cleanup has real work to do while two children
  // that are not its own stand beside it.
  auto result = run(shell("setsid sleep 600 & echo DONE"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(zun::test::process_running(escaped)) << "another run's process was ended";
  EXPECT_TRUE(zun::test::process_running(own)) << "this process's own child was ended";

  // Opening the gate lets the other run finish and clean up after itself, so the check that its
  // process was left alone has to come before this line.
  zun::test::write_file(gate, "");
  other.join();
  EXPECT_FALSE(zun::test::process_exists(escaped)) << "the other run left its process behind";
  ::kill(own, SIGKILL);
  int status = 0;
  // waitpid can return this pid only if nobody has collected the child yet; otherwise it fails
  // with -1.
  EXPECT_EQ(::waitpid(own, &status, 0), own) << "this process's own child was reaped by someone else";
}

// The run's own child is never taken for an escaped process: looked at while it runs
// for several seconds, it is still there for the runner to wait for.
TEST(EscapedProcesses, TheRunsOwnChildIsLeftToTheRunner) {
  ASSERT_TRUE(zun::platform::become_child_subreaper());
  // An exit status can be collected once. Had anything else reaped the child, the runner would
  // have no 3 to report.
  auto result = run(shell("sleep 2.5; exit 3"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 3);
}

// What a child writes to standard error is not all kept in memory: zun-velto-cli
// checking an agent whose help writes 200 MB of errors stays small. Measured as the
// peak resident size of the CLI process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "fixtures/fake_agent.h"
#include "fixtures/temp_dir.h"

namespace zun {
namespace {

namespace fs = std::filesystem;

struct Finished {
  int status = -1;
  long peak_kib = 0;  // peak resident size
};

Finished run_measured(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      const fs::path& out_file) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Finished finished;
  const int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return finished;
  rusage usage{};
  ::wait4(pid, &finished.status, 0, &usage);
  finished.peak_kib = usage.ru_maxrss;
  return finished;
}

TEST(ChildMemory, AHugeHelpErrorDoesNotGrowTheCheckingProcess) {
  test::TempDir root;
  const fs::path bin = root / "bin";
  test::write_script(bin / "claude",
                     "case \"$1\" in --help) yes 'Error: cannot load settings' | head -c 200000000 >&2; exit 2;; esac\n"
                     "exit 0\n");
  const std::vector<std::string> env = {
      "PATH=" + bin.native() + ":" + test::git_folder().native() + ":/usr/bin:/bin",
      "HOME=" + (root / "home").native(),
      "XDG_CONFIG_HOME=" + (root / "config").native(),
      "TMPDIR=" + root.path().native(),
  };
  const auto finished = run_measured({ZUN_CLI_PATH, "invoke", "check_agent", R"({"agent":"claude"})"}, env,
                                     root / "answer");
  ASSERT_TRUE(WIFEXITED(finished.status) && WEXITSTATUS(finished.status) == 0) << finished.status;
  EXPECT_EQ(test::read_file(root / "answer"),
            R"({"ready":false,"message":"Claude Code is too old for the fixed ZUN safety profile. Update it and try again.","program":")" +
                (bin / "claude").native() +
                R"(","detail":"Error: cannot load settings\nError: cannot load settings\nError: cannot load settings\nError: cannot load settings\nError: cannot load settings"})"
                "\n");
  // Far below the 200 MB written, far above what the process needs of its own.
  EXPECT_LT(finished.peak_kib, 64 * 1024) << "peak resident size in KiB";
}

}  // namespace
}  // namespace zun

// How quickly the kept-worktree listing answers with many large worktrees, and how long
// the background measuring takes. Prints figures only; nothing here asserts on time.
//
//   bench_kept_worktrees [--worktrees N] [--files F] [--keep FOLDER]
//
// Builds N real worktrees of one checkout under a temporary data folder, each with F
// files in an ignored node_modules tree (as installed dependencies are), then calls
// list_kept_worktrees through the command table.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "supervisor/state.h"
#include "support/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Waits for git to finish and ends the whole process with status 1 on any failure, so the setup
// steps in main can follow one another unchecked, each relying on the one before.
void git(const fs::path& folder, std::vector<std::string> args) {
  zun::process::Command command{.program = "git", .args = std::move(args)};
  command.cwd = folder;
  auto output = zun::process::run(command);
  if (!output || !output->success()) {
    // A result without a value carries its own error text; one with a value but no success is
    // explained by what git wrote.
    std::cerr << "git failed in " << folder << ": " << (output ? output->err : output.error()) << '\n';
    std::exit(1);
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Writes `ms` before the outcome is examined, so the figure covers the dispatch alone and not the
// copy of the JSON value handed back.
nlohmann::ordered_json list(zun::commands::Context& context, const nlohmann::json& args, double& ms) {
  const auto start = Clock::now();
  auto outcome = zun::commands::dispatch("list_kept_worktrees", args, context);
  ms = ms_since(start);
  if (!std::holds_alternative<zun::commands::Succeeded>(outcome)) {
    std::cerr << "list_kept_worktrees failed\n";
    std::exit(1);
  }
  return std::get<zun::commands::Succeeded>(outcome).value;
}

// The value stays 0 when /proc/loadavg cannot be opened or read, so the figures still print.
double load_average() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  int worktrees = 100;
  int files = 10000;
  std::optional<fs::path> keep;
  // Arguments are read in pairs: an unknown flag is skipped together with its value, and a last
  // flag without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--worktrees") worktrees = std::stoi(argv[i + 1]);
    else if (flag == "--files") files = std::stoi(argv[i + 1]);
    else if (flag == "--keep") keep = argv[i + 1];
  }
  // mkdtemp writes the chosen name into this array, so it has to be a writable buffer rather than
  // a string literal.
  char pattern[] = "/tmp/zun-bench-kept-XXXXXX";
  const fs::path root = keep ? *keep : fs::path(::mkdtemp(pattern));
  const fs::path data = root / "data";
  const fs::path checkout = root / "checkout";
  const fs::path origin = root / "origin.git";
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("HOME", root.c_str(), 1);

  const auto setup = Clock::now();
  // A kept folder that already holds worktrees is used as it stands; the two counts then change
  // only the heading printed below.
  if (!fs::exists(data / "worktrees")) {
    fs::create_directories(checkout);
    git(root, {"init", "-q", "--bare", "-b", "main", origin.string()});
    git(checkout, {"init", "-q", "-b", "main"});
    // HOME now points into the benchmark folder and the system configuration is off, so the commit
    // needs an identity set in the checkout itself.
    git(checkout, {"config", "user.name", "Bench"});
    git(checkout, {"config", "user.email", "bench@example.com"});
    // Committed before any worktree is added, so each one checks it out and its node_modules files
    // count as ignored, not untracked.
    std::ofstream(checkout / ".gitignore") << "node_modules/\n";
    std::ofstream(checkout / "README.md") << "bench\n";
    git(checkout, {"add", "-A"});
    git(checkout, {"commit", "-q", "-m", "seed"});
    git(checkout, {"remote", "add", "origin", origin.string()});
    git(checkout, {"push", "-q", "origin", "main"});
    // After this the checkout has origin/main, the start point that each `worktree add` below
    // names.
    git(checkout, {"fetch", "-q", "origin"});
    for (int w = 0; w < worktrees; ++w) {
      const std::string folder = "acme-web-issue-" + std::to_string(w + 1);
      const fs::path path = data / "worktrees" / "bench" / folder;
      fs::create_directories(path.parent_path());
      git(checkout, {"worktree", "add", "-q", "-b", "zun/bench/" + folder, path.string(), "origin/main"});
      // 100 files per folder, as a package tree spreads them.
      for (int f = 0; f < files; ++f) {
        const fs::path dir = path / "node_modules" / ("pkg-" + std::to_string(f / 100));
        // The folder is made on the first of its 100 files: f = 200 creates pkg-2, and f = 250
        // then writes file-50.js into it.
        if (f % 100 == 0) fs::create_directories(dir);
        std::ofstream(dir / ("file-" + std::to_string(f % 100) + ".js")) << "x";
      }
      if (w % 10 == 9) std::cerr << "  made " << (w + 1) << " worktrees\n";
    }
    std::cerr << "setup: " << ms_since(setup) / 1000 << " s\n";
  }

  zun::supervisor::SupervisorState state;
  auto context = zun::commands::default_context(state);
  // Points the commands at the benchmark's own data folder instead of the default one.
  context.data_folder = [data]() -> zun::Result<fs::path> { return data; };

  std::printf("%d worktrees x %d files; load average %.1f\n", worktrees, files, load_average());
  double first_ms = 0;
  auto first = list(context, {{"refresh", true}}, first_ms);
  std::printf("first listing answered in %.1f ms (%zu worktrees, sizes pending: %s)\n", first_ms,
              first["worktrees"].size(), first["sizesPending"] == true ? "yes" : "no");

  // Started after the first listing has returned, so the time reported for the sizes leaves that
  // listing out.
  const auto measuring = Clock::now();
  double worst_ms = 0, total_ms = 0;
  int polls = 0;
  for (;;) {
    // Sleeping first makes the result as coarse as the polling: sizes ready after 0.3 s are
    // noticed at about 0.5 s plus the listings' own time. The body runs at least once, so the mean
    // below never divides by zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    double ms = 0;
    auto answer = list(context, nlohmann::json::object(), ms);
    worst_ms = std::max(worst_ms, ms);
    total_ms += ms;
    ++polls;
    if (answer["sizesPending"] == false) {
      std::printf("sizes and held work of all found after %.2f s; total %s\n", ms_since(measuring) / 1000,
                  answer["totalText"].get<std::string>().c_str());
      break;
    }
  }
  std::printf("listings while measuring: %d, mean %.1f ms, worst %.1f ms\n", polls, total_ms / polls, worst_ms);

  double waited_ms = 0;
  // Only the time matters here; the returned listing is dropped.
  list(context, {{"wait", true}}, waited_ms);
  std::printf("listing measured in the calling thread (zun-velto-cli worktrees): %.2f s\n", waited_ms / 1000);
  std::printf("load average at the end %.1f\n", load_average());
  // A folder given with --keep stays, so that a later run can skip the setup.
  if (!keep) fs::remove_all(root);
  return 0;
}

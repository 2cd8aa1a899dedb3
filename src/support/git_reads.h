#pragma once
// How the back end asks git about a worktree: whatever the user configured
// (status.showUntrackedFiles, diff.ignoreSubmodules, submodule.<name>.ignore, ...),
// every untracked file and every submodule change is seen and staged. Files that the
// user's own ignore rules ignore stay unseen: they are not the agent's work.
#include <iterator>
#include <string>
#include <vector>

namespace zun::git_reads {

// `git status` listing every change: porcelain entries ended by NUL, each untracked
// file on its own, submodules moved or changed included.
inline std::vector<std::string> status_arguments() {
  return {"status", "--porcelain", "-z", "--untracked-files=all", "--ignore-submodules=none"};
}

// `args` (a git command that reads or stages the worktree: `add -A`, `commit`) after
// the settings that would otherwise let the user's configuration hide changes.
inline std::vector<std::string> with_full_view(std::vector<std::string> args) {
  std::vector<std::string> full = {"-c", "status.showUntrackedFiles=all", "-c", "diff.ignoreSubmodules=none",
                                   "-c", "status.submoduleSummary=false"};
  full.insert(full.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return full;
}

}  // namespace zun::git_reads

// The agent's work kept as a commit before a check, and the test after it.
#include "driver/work_snapshot.h"

#include <map>
#include <string_view>
#include <system_error>
#include <utility>

#include "driver/local_work.h"
#include "supervisor/names.h"
#include "support/git.h"
#include "support/git_reads.h"
#include "support/text.h"

namespace zun::driver {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexSuffix = ".zun-before-check";

Result<std::string> git_line(const fs::path& worktree, const std::vector<std::string>& args) {
  ZUN_TRY_LET(output, git::run({.folder = worktree, .args = args}));
  return std::string(text::trim(output.out));
}

// A copy of the worktree's index beside it, removed when done with.
class TemporaryIndex {
 public:
  explicit TemporaryIndex(fs::path path) : path_(std::move(path)) {}
  ~TemporaryIndex() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  TemporaryIndex(const TemporaryIndex&) = delete;
  TemporaryIndex& operator=(const TemporaryIndex&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The tree of the worktree's whole content as `git add -A` stages it: tracked files
// as they are now, and untracked files that no ignore rule covers. Staged through a
// copy of its index (which keeps what the index tracks, ignored or not), so the
// worktree's own index stays as the agent left it.
Result<std::string> worktree_tree(const fs::path& worktree) {
  ZUN_TRY_LET(index, git_line(worktree, {"rev-parse", "--git-path", "index"}));
  fs::path real(index);
  if (real.is_relative()) real = worktree / real;
  const TemporaryIndex temporary(fs::path(real.native() + std::string(kIndexSuffix)));
  const std::vector<std::pair<std::string, std::string>> index_env = {{"GIT_INDEX_FILE", temporary.path().native()}};
  std::error_code ec;
  if (fs::exists(real, ec)) {
    fs::copy_file(real, temporary.path(), fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("Could not copy the git index of " + worktree.native() + ": " + ec.message());
  } else {
    fs::remove(temporary.path(), ec);
    ZUN_TRY(git::run({.folder = worktree, .args = {"read-tree", "HEAD"}, .env = index_env}));
  }
  ZUN_TRY(git::run({.folder = worktree, .args = git_reads::with_full_view({"add", "-A"}), .env = index_env}));
  ZUN_TRY_LET(tree, git::run({.folder = worktree, .args = {"write-tree"}, .env = index_env}));
  return std::string(text::trim(tree.out));
}

// The paths that differ between two trees (or commits), each with git's status
// letter; a submodule counts as one path, moved or not.
Result<std::vector<WorkSnapshot::Change>> changes_between(const fs::path& worktree, const std::string& from,
                                                          const std::string& to) {
  ZUN_TRY_LET(output, git::run({.folder = worktree,
                                .args = {"diff-tree", "-r", "-z", "--no-renames", "--ignore-submodules=none",
                                         "--name-status", from, to}}));
  // "<status>\0<path>\0" for each path.
  std::vector<WorkSnapshot::Change> changes;
  std::string_view rest = output.out;
  const auto next_field = [&rest] {
    const auto end = rest.find('\0');
    const std::string_view field = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return field;
  };
  while (!rest.empty()) {
    const std::string_view status = next_field();
    const std::string_view path = next_field();
    if (!status.empty() && !path.empty()) changes.push_back({status.front(), std::string(path)});
  }
  return changes;
}

}  // namespace

std::string before_check_ref(const fs::path& worktree) {
  return supervisor::before_check_ref(worktree.parent_path().filename().native(), worktree.filename().native());
}

Result<std::optional<WorkSnapshot>> record_work(const fs::path& worktree) {
  std::error_code ec;
  if (!fs::is_directory(worktree, ec)) return std::optional<WorkSnapshot>{};
  ZUN_TRY_LET(head, git_line(worktree, {"rev-parse", "--verify", "HEAD"}));
  ZUN_TRY_LET(tree, worktree_tree(worktree));
  ZUN_TRY_LET(head_tree, git_line(worktree, {"rev-parse", "--verify", "HEAD^{tree}"}));
  ZUN_TRY_LET(own_commits, git_line(worktree, {"rev-list", "--count", "HEAD", "--not", "--remotes"}));
  if (tree == head_tree && own_commits == "0") return std::optional<WorkSnapshot>{};

  // zun.velto's own commit, whoever the user is and whatever they sign with.
  ZUN_TRY_LET(commit, git_line(worktree, {"-c", "user.name=zun.velto", "-c", "user.email=zun.velto@localhost",
                                          "commit-tree", "--no-gpg-sign", "-p", head, "-m",
                                          "The agent's work before the check", tree}));
  WorkSnapshot snapshot{before_check_ref(worktree), head, commit, {}};
  ZUN_TRY(git::run({.folder = worktree, .args = {"update-ref", snapshot.ref, snapshot.commit}}));
  ZUN_TRY_LET(changes, changes_between(worktree, snapshot.head, snapshot.commit));
  snapshot.changes = std::move(changes);
  return std::optional<WorkSnapshot>{std::move(snapshot)};
}

Result<bool> work_removed(const fs::path& worktree, const WorkSnapshot& snapshot) {
  std::error_code ec;
  if (!fs::is_directory(worktree, ec)) return true;
  ZUN_TRY_LET(lost_commits, git_line(worktree, {"rev-list", "--count", snapshot.head, "--not", "HEAD"}));
  if (lost_commits != "0") return true;
  ZUN_TRY_LET(tree, worktree_tree(worktree));
  ZUN_TRY_LET(now, changes_between(worktree, snapshot.head, tree));
  std::map<std::string, char> changed_now;
  for (auto& change : now) changed_now.emplace(std::move(change.path), change.status);
  for (const auto& change : snapshot.changes) {
    const auto it = changed_now.find(change.path);
    if (it == changed_now.end()) return true;                     // as it was at HEAD again
    if (change.status != 'D' && it->second == 'D') return true;  // missing
  }
  return false;
}

void forget_work(const fs::path& checkout, const fs::path& worktree) {
  // Best-effort clean-up: a ref left behind only keeps old objects, and goes with the worktree.
  (void)git::run({.folder = checkout, .args = {"update-ref", "-d", before_check_ref(worktree)}});
}

}  // namespace zun::driver

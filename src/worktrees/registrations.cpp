// The registrations in the users' checkouts of worktrees under the data folder's
// "worktrees": finding those whose folder is gone, and dropping them without touching
// any other worktree of the checkout.
#include <algorithm>
#include <system_error>

#include "worktrees/kept_worktrees.h"
#include "worktrees/git_files.h"

namespace zun::worktrees {
namespace fs = std::filesystem;

namespace {

// Whether a path lies below the data folder's "worktrees", as written or with the
// links in the folder's own path resolved.
class BelowWorktrees {
 public:
  explicit BelowWorktrees(const fs::path& data_folder) : root_(worktrees_folder(data_folder).lexically_normal()) {
    std::error_code ec;
    canonical_root_ = fs::weakly_canonical(root_, ec);
  }
  bool operator()(const fs::path& path) const {
    for (const auto& base : {root_, canonical_root_}) {
      if (base.empty()) continue;
      const auto relative = path.lexically_normal().lexically_relative(base);
      if (!relative.empty() && *relative.begin() != ".." && relative != ".") return true;
    }
    return false;
  }

 private:
  fs::path root_;
  fs::path canonical_root_;
};

}  // namespace

std::vector<GoneRegistration> gone_registrations(const fs::path& data_folder, const std::vector<KeptWorktree>& worktrees,
                                                 const std::vector<std::string>& checkouts) {
  std::vector<std::string> folders = checkouts;
  for (const auto& worktree : worktrees)
    if (worktree.checkout) folders.push_back(*worktree.checkout);
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());

  const BelowWorktrees under_root(data_folder);
  std::error_code ec;
  std::vector<GoneRegistration> gone;
  for (const auto& checkout : folders) {
    if (!fs::is_directory(checkout, ec)) continue;
    auto listing = run_git(checkout, {"worktree", "list", "--porcelain"}, fs::path(checkout).parent_path());
    if (!listing) continue;
    // Blocks of "worktree <path>", "HEAD …", "branch refs/heads/…", "prunable …".
    GoneRegistration current;
    bool prunable = false;
    const auto flush = [&] {
      if (prunable && !current.path.empty() && under_root(current.path)) gone.push_back(current);
      current = GoneRegistration{};
      prunable = false;
    };
    for (const auto& line : text_lines(*listing)) {
      if (line.empty()) {
        flush();
      } else if (line.starts_with("worktree ")) {
        flush();
        current.checkout = checkout;
        current.path = line.substr(9);
      } else if (line.starts_with("branch refs/heads/")) {
        current.branch = line.substr(18);
      } else if (line.starts_with("prunable")) {
        prunable = true;
      }
    }
    flush();
  }
  return gone;
}


void prune_gone_registrations(const fs::path& data_folder, const fs::path& checkout) {
  auto common = run_git(checkout, {"rev-parse", "--git-common-dir"}, checkout.parent_path());
  if (!common) return;
  fs::path common_dir = trimmed(std::move(*common));
  if (common_dir.is_relative()) common_dir = checkout / common_dir;
  const BelowWorktrees below(data_folder);
  // Each registration is a folder <common dir>/worktrees/<id> whose "gitdir" names
  // the worktree's ".git" file; git prunes it once that file is gone, unless locked.
  for (const auto& admin : sorted_subfolders(common_dir / "worktrees")) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(admin / "locked", ec))) continue;
    const auto pointer = read_small(admin / "gitdir");
    if (!pointer || pointer->empty()) continue;
    fs::path dot_git(*pointer);
    if (dot_git.is_relative()) dot_git = admin / dot_git;
    dot_git = dot_git.lexically_normal();
    if (!below(dot_git.parent_path())) continue;
    if (fs::symlink_status(dot_git, ec).type() != fs::file_type::not_found) continue;
    fs::remove_all(admin, ec);
  }
}

}  // namespace zun::worktrees

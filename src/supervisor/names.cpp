/*
 * Builds the folder, branch and ref names by dropping, not replacing, characters outside a small
 * ASCII set. issue_branch and before_check_ref insert the folder names they are given unfiltered,
 * so these should come from safe_name or issue_folder_name.
 */
#include "supervisor/names.h"

namespace zun::supervisor {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSafeNameLimit = 24;

bool is_safe_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string safe_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The limit counts kept characters, not those read, so dropped ones use up no room.
    if (out.size() == kSafeNameLimit) break;
    if (is_safe_char(c)) out.push_back(c);
  }
  return out;
}

fs::path worktree_root(const fs::path& state_dir, std::string_view session_id) {
  return state_dir / "worktrees" / safe_name(session_id);
}

std::string issue_folder_name(std::string_view repo, std::uint64_t number) {
  std::string_view owner;
  std::string_view name = repo;
  // Only the first slash splits: "acme/my.app" with 7 gives "acme-myapp-issue-7".
  if (const auto slash = repo.find('/'); slash != std::string_view::npos) {
    owner = repo.substr(0, slash);
    name = repo.substr(slash + 1);
  }
  return safe_name(owner) + "-" + safe_name(name) + "-issue-" + std::to_string(number);
}

std::string issue_branch(std::string_view session_id, std::string_view folder_name) {
  return "zun/" + safe_name(session_id) + "/" + std::string(folder_name);
}

std::string before_check_ref(std::string_view session_folder, std::string_view issue_folder) {
  return "refs/zun/" + std::string(session_folder) + "/" + std::string(issue_folder) + "/before-check";
}

}  // namespace zun::supervisor

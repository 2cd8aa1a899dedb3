#pragma once
// The names a session gives to what it leaves on disk and in git: worktree folders,
// issue branches and the ref that keeps work from before a check.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zun::supervisor {

// Keeps "-", ASCII digits and ASCII letters; at most 24 of them.
std::string safe_name(std::string_view text);

// <state dir>/worktrees/<safe session id>
std::filesystem::path worktree_root(const std::filesystem::path& state_dir, std::string_view session_id);
// "<safe owner>-<safe name>-issue-<number>"; a repo without "/" has an empty owner.
std::string issue_folder_name(std::string_view repo, std::uint64_t number);
// "zun/<safe session id>/<issue folder name>"
std::string issue_branch(std::string_view session_id, std::string_view folder_name);
// "refs/zun/<session folder>/<issue folder>/before-check", the ref in the checkout that
// keeps the agent's work as it was before a check ran; the two folder names are those
// of the issue's worktree (<state dir>/worktrees/<session folder>/<issue folder>).
std::string before_check_ref(std::string_view session_folder, std::string_view issue_folder);

}  // namespace zun::supervisor

// The git work around an agent run: a fresh worktree and branch before it, and
// commit, push and draft pull request (or release) after a successful one.
#include "driver/worktree.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "driver/local_work.h"
#include "driver/work_snapshot.h"
#include "support/git.h"
#include "support/git_reads.h"
#include "support/text.h"

namespace zun::driver {

using supervisor::ClaimedIssue;
using supervisor::FinalizedWork;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kPullRequestReportLimit = 12000;

// Git receives paths as text; bytes that are not UTF-8 are replaced.
std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

// The default branch comes from the service and lands in git's argument list as a
// refspec. Only names git itself accepts as branch names pass, and never one that
// git could read as an option ("-..."), a forced refspec ("+...") or a refspec that
// writes a local ref ("a:b").
bool safe_branch_name(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.front() == '+' || name == "@") return false;
  if (name.back() == '/' || name.back() == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if (std::string_view(" ~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      name.find("//") != std::string_view::npos)
    return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const std::string_view component = name.substr(start, end - start);
    if (component.empty() || component.front() == '.' || component.ends_with(".lock")) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string commit_message(std::string_view title) {
  if (title.empty()) return "fix: ZUN issue";
  std::string_view line = title.substr(0, title.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return "fix: " + std::string(line);
}

std::string pull_request_body(std::string_view report, std::uint64_t number) {
  return text::truncate(report, kPullRequestReportLimit) + "\n\nCloses #" + std::to_string(number) +
         "\n\n_Automatically prepared by zun.velto; this pull request is a draft._";
}

std::string report_with_pull_request(std::string_view report, std::string_view url) {
  return std::string(report) + "\n\nDraft pull request: " + std::string(url);
}

std::string report_without_changes(std::string_view report) {
  return std::string(report) + "\n\nNo repository changes were needed, so no pull request was created.";
}

Status prepare_worktree(const fs::path& checkout, const fs::path& worktree, const std::string& branch,
                        const std::string& default_branch) {
  std::error_code ec;
  if (!fs::is_directory(checkout, ec))
    return fail("The configured checkout " + checkout.native() + " no longer exists.");
  if (!safe_branch_name(default_branch))
    return fail("The default branch " + default_branch + " is not a safe Git branch name.");

  ZUN_TRY(git::run({.folder = checkout, .args = {"fetch", "origin", default_branch}}));

  if (worktree.has_parent_path()) {
    fs::create_directories(worktree.parent_path(), ec);
    if (ec) return fail("Could not create worktree folder: " + ec.message());
  }

  ZUN_TRY(git::run({.folder = checkout,
                    .args = {"worktree", "add", "-b", branch, path_text(worktree), "origin/" + default_branch}}));
  return {};
}

// The branch the worktree has checked out; nullopt for a detached HEAD.
Result<std::optional<std::string>> checked_out_branch(const fs::path& worktree) {
  ZUN_TRY_LET(head, git::run({.folder = worktree, .args = {"rev-parse", "--symbolic-full-name", "HEAD"}}));
  std::string name = text::from_utf8_lossy(head.out);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  constexpr std::string_view kHeads = "refs/heads/";
  if (!name.starts_with(kHeads)) return std::optional<std::string>{};
  return std::optional<std::string>{name.substr(kHeads.size())};
}

Status check_kept_worktree(const fs::path& worktree, const std::string& branch) {
  std::error_code ec;
  if (!fs::is_directory(worktree, ec))
    return fail("The kept worktree " + path_text(worktree) + " is gone, so its issue could not be continued.");
  auto on_branch = checked_out_branch(worktree);
  if (!on_branch)
    return fail("The kept worktree " + path_text(worktree) + " could not be read, so its issue could not be continued: " +
                on_branch.error());
  if (*on_branch != branch)
    return fail("The kept worktree " + path_text(worktree) + " is on " +
                (*on_branch ? "the branch " + **on_branch : std::string("a detached HEAD")) + " instead of its branch " +
                branch + ", so its issue could not be continued. The worktree was left as it is.");
  return {};
}

Result<FinalizedWork> finalize_success(ApiClient& api, const std::string& session_id, const ClaimedIssue& issue,
                                       const fs::path& checkout, const fs::path& worktree, const std::string& branch,
                                       const std::string& report) {
  std::error_code ec;
  if (!fs::is_directory(worktree, ec))
    return fail("The worktree folder " + worktree.native() +
                " no longer exists (the agent may have deleted it), so its work could not be committed.");

  ZUN_TRY_LET(status, git::run({.folder = worktree, .args = git_reads::status_arguments()}));
  const bool uncommitted = !text::trim(text::from_utf8_lossy(status.out)).empty();

  // Work on another branch would be left off the pull request.
  ZUN_TRY_LET(on_branch, checked_out_branch(worktree));
  if (on_branch != branch)
    return fail("The agent left the worktree " + worktree.native() + " on " +
                (on_branch ? "the branch " + *on_branch : std::string("a detached HEAD")) +
                " instead of the issue branch " + branch +
                ", so its work is not on the branch for the pull request. The worktree was preserved.");

  // Commits the agent made itself (against its instructions) are work too.
  ZUN_TRY_LET(ahead, git::run({.folder = worktree,
                                .args = {"rev-list", "--count",
                                         "refs/remotes/origin/" + issue.default_branch + "..HEAD"}}));
  const bool committed_by_agent = text::trim(text::from_utf8_lossy(ahead.out)) != "0";

  FinalizedWork work;
  if (!uncommitted && !committed_by_agent) {
    ZUN_TRY(api.release_issue(session_id, issue.issue_id, issue.number, issue.repo));
    work.report = report_without_changes(report);
  } else {
    if (uncommitted) {
      ZUN_TRY(git::run({.folder = worktree, .args = git_reads::with_full_view({"add", "-A"})}));
      ZUN_TRY(git::run({.folder = worktree, .args = git_reads::with_full_view({"commit", "--no-verify", "-m",
                                                                               commit_message(issue.title)})}));
    }
    ZUN_TRY(git::run({.folder = worktree, .args = {"push", "--no-verify", "-u", "origin", branch}}));
    ZUN_TRY_LET(pull_request, api.open_draft_pull_request(session_id, issue.issue_id, issue.default_branch,
                                                          pull_request_body(report, issue.number), branch,
                                                          issue.number, issue.repo, issue.title));
    work.report = report_with_pull_request(report, pull_request.url);
    work.pull_request_url = pull_request.url;
  }

  // The branch stays; only the worktree goes, and with it the work recorded before its
  // checks, now committed. A failure here changes nothing.
  if (auto removed = git::run({.folder = checkout, .args = {"worktree", "remove", "--force", path_text(worktree)}});
      removed)
    forget_work(checkout, worktree);
  return work;
}

}  // namespace zun::driver

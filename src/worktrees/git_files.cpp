/*
 * Runs git through git::output and reads git's small text files and folder lists into trimmed
 * strings and sorted paths. Failures of git come back as text fit for the middle of a sentence,
 * while unreadable files and folders turn into nullopt or a shorter list.
 */
#include "worktrees/git_files.h"

#include <algorithm>
#include <system_error>

#include "support/git.h"
#include "support/regular_file.h"

namespace zun::worktrees {

Result<std::string> run_git(const std::filesystem::path& folder, std::vector<std::string> args,
                            const std::filesystem::path& ceiling) {
  auto out = git::output({.folder = folder, .args = std::move(args), .ceiling = ceiling});
  // The text goes inside sentences of its own: without git's last line end.
  if (!out) return fail(trimmed(out.error()));
  return out;
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> result;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // The last line may lack a line feed: end is then npos and substr takes the rest. An empty
    // line in the middle is kept as an empty string.
    result.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return result;
}

std::optional<std::string> read_small(const std::filesystem::path& path) {
  auto bytes = files::read_regular_file(path);
  if (!bytes || !*bytes) return std::nullopt;
  return trimmed(std::move(**bytes));
}

std::vector<std::filesystem::path> sorted_subfolders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> folders;
  std::error_code ec;
  // The error_code forms keep a missing folder from throwing; the list is then empty, or ends
  // where reading failed.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code status_error;
    if (it->symlink_status(status_error).type() == std::filesystem::file_type::directory)
      folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

}  // namespace zun::worktrees

#pragma once
// Git as the kept-worktree code runs it (git::run with a ceiling: taking no optional
// locks, never looking for a repository above `ceiling`), and git's own small files
// and folders as that code reads them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace zun::worktrees {

// Runs git with `args` in `folder`: its standard output, else git::run's failure text
// without its trailing line ends.
Result<std::string> run_git(const std::filesystem::path& folder, std::vector<std::string> args,
                            const std::filesystem::path& ceiling);

// `text` without the line ends, carriage returns and spaces at its end.
std::string trimmed(std::string text);

// The lines of `text`, without their line feeds.
std::vector<std::string> text_lines(std::string_view text);

// A small regular file's content, trimmed; nullopt when it cannot be read as one.
std::optional<std::string> read_small(const std::filesystem::path& path);

// The real folders right inside `folder` (links are not followed), sorted by path.
std::vector<std::filesystem::path> sorted_subfolders(const std::filesystem::path& folder);

}  // namespace zun::worktrees

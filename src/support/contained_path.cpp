/*
 * Resolves both the path and the folder to canonical form and compares the results, so the answer
 * holds for what is on disk at the time of the call.
 */
#include "support/contained_path.h"

#include <string>
#include <system_error>

namespace zun::files {
namespace fs = std::filesystem;

ResolvedPath resolve_below(const fs::path& folder, std::string_view path) {
  const std::string text(path);
  if (text.empty() || text.find('\0') != std::string::npos) return {};
  const fs::path requested(text);
  if (!requested.is_absolute()) return {};
  std::error_code error;
  auto target = fs::canonical(requested, error);
  if (error) return {Placement::Missing, {}};
  const auto root = fs::canonical(folder, error);
  if (error) return {Placement::Outside, std::move(target)};
  // Strictly below the folder: compare whole path components.
  const auto relative = target.lexically_relative(root);
  // With root /a/b, /a/bc gives "../bc" and is Outside, while /a/b/c gives "c" and is Inside.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return {Placement::Outside, std::move(target)};
  return {Placement::Inside, std::move(target)};
}

}  // namespace zun::files

#pragma once
// Where a path really leads, judged against a folder it must stay inside: symbolic
// links and ".." are resolved first, so a link planted inside that points outside is
// outside.
#include <filesystem>
#include <string_view>

namespace zun::files {

enum class Placement {
  Inside,   // an existing entry strictly below the folder
  Outside,  // relative, empty, with a NUL, the folder itself, or anywhere else
  Missing,  // an absolute path that does not resolve to an existing entry
};

struct ResolvedPath {
  Placement placement = Placement::Outside;
  std::filesystem::path target;  // the resolved entry (set unless Missing)
};

// Resolves `path` (absolute) and places it against `folder` (resolved too; a folder
// that does not exist contains nothing).
ResolvedPath resolve_below(const std::filesystem::path& folder, std::string_view path);

}  // namespace zun::files

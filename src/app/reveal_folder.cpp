// Which folder the file manager may be opened at.
#include "app/shell_core.h"

#include <system_error>

#include "support/contained_path.h"

namespace zun::app {

// Tries worktrees, then logs. A Missing result ends the search at once; any other result but
// Inside moves on to the next area.
Result<std::filesystem::path> reveal_folder(const std::filesystem::path& data_folder, std::string_view path) {
  namespace fs = std::filesystem;
  const std::string text(path);
  const auto missing = [&text] { return fail("Could not reveal \"" + text + "\": it does not exist."); };
  for (const char* area : {"worktrees", "logs"}) {
    const auto resolved = files::resolve_below(data_folder / area, text);
    if (resolved.placement == files::Placement::Missing) return missing();
    if (resolved.placement != files::Placement::Inside) continue;
    std::error_code error;
    // This overload reports a failure through `error` instead of throwing.
    const auto status = fs::status(resolved.target, error);
    if (error) return missing();
    if (fs::is_directory(status)) return resolved.target;
    // A file is shown by opening its folder: worktrees/x/a.txt gives worktrees/x.
    return resolved.target.parent_path();
  }
  return fail("Refused to reveal \"" + text +
              "\": only files and folders inside the zun.velto data folder's worktrees or logs folder are shown.");
}

}  // namespace zun::app

#pragma once
// Where this user's folders are. Shared by the desktop shell and the command-line
// companion so both resolve them the same way.
#include <filesystem>

#include "support/result.h"

namespace zun::platform {

inline constexpr const char* kBundleIdentifier = "velto.zun.desktop";

// HOME when set and not empty, else the password database.
// Error: "Could not locate your home folder."
Result<std::filesystem::path> home_folder();

// macOS: ~/Library/Application Support/velto.zun.desktop
// elsewhere: ${XDG_CONFIG_HOME:-~/.config}/velto.zun.desktop (XDG_CONFIG_HOME only
// when absolute). Error: "Could not locate the zun.velto data folder."
Result<std::filesystem::path> data_folder();

}  // namespace zun::platform

#pragma once
// The two lookups the key and integration commands share.
#include <filesystem>
#include <optional>
#include <string>

#include "commands/commands.h"
#include "support/result.h"

namespace zun::commands {

// The home folder through the context's resolver.
// Error: "Could not locate your home folder."
Result<std::filesystem::path> user_home(Context& context);

// ZUN_KEY as read now: present only when set, valid UTF-8 and not empty; never trimmed.
std::optional<std::string> inherited_key();

}  // namespace zun::commands

#pragma once
// Reading a whole regular file without being led elsewhere or kept waiting: a
// symbolic link at the path is not followed and a pipe or device is refused without
// blocking on it.
#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace zun::files {

// Opens the file for reading under the rules above. Answers the descriptor (the caller
// closes it), or -1 when nothing is at the path. The error is the operating system's
// text, or "<path> is not a regular file" / "<path> is a symbolic link, not a regular file".
Result<int> open_regular_file(const std::filesystem::path& path);

// The file's bytes; nullopt when nothing is at the path. The errors of open_regular_file.
Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path);

}  // namespace zun::files

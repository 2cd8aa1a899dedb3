#pragma once
// Reading a whole regular file without being led elsewhere or kept waiting: a
// symbolic link at the path is not followed and a pipe or device is refused without
// blocking on it.
#include <filesystem>
#include <string>

namespace zun::files {

enum class ReadState { Read, Missing, Failed };

// Appends the file's bytes to `bytes`. Missing: nothing at the path. Failed: `error`
// holds the description (the operating system's text, or "<path> is not a regular
// file" / "<path> is a symbolic link, not a regular file").
ReadState read_regular_file(const std::filesystem::path& path, std::string& bytes, std::string& error);

}  // namespace zun::files

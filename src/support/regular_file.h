#pragma once
// Reading a whole regular file without being led elsewhere or kept waiting: a
// symbolic link at the path is not followed and a pipe or device is refused without
// blocking on it.
#include <filesystem>
#include <string>

namespace zun::files {

enum class ReadState { Read, Missing, Failed };

// Opens the file for reading under the rules above. Answers the descriptor (the
// caller closes it) with Read; Missing: nothing at the path; Failed: `error` holds the
// description (the operating system's text, or "<path> is not a regular file" /
// "<path> is a symbolic link, not a regular file").
int open_regular_file(const std::filesystem::path& path, ReadState& state, std::string& error);

// Appends the file's bytes to `bytes`; the states and errors of open_regular_file.
ReadState read_regular_file(const std::filesystem::path& path, std::string& bytes, std::string& error);

}  // namespace zun::files

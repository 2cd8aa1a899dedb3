#pragma once
// Whole-file replacement by rename: the bytes go to a new file in the same folder,
// reach the disk, and the new file is renamed over the target, so that at every
// instant the target holds either its old content or the new one.
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace zun::files {

enum class FileMode {
  Private,        // permission bits exactly 0600, whatever the creation mask
  KeepOrDefault,  // a replaced file keeps its bits; a new one gets the process default
};

struct ReplaceOptions {
  FileMode mode = FileMode::Private;
  // Put between the target's name and ".tmp" in the temporary file's name.
  std::string_view tag;
};

// Replaces `path` (its folder must exist). The temporary file is created beside it
// with O_EXCL and O_NOFOLLOW under a name no other writer (thread or process) picks,
// synced, renamed over the target, and the folder synced so the rename lasts.
// Whatever sits at the path (a symbolic link, a pipe) is replaced, never followed.
// A failed replacement removes its temporary file and leaves the target as it was.
// Errors: "Could not write <path>: <error>", "Could not secure <temporary>: <error>",
// "Could not preserve permissions for <path>: <error>",
// "Could not replace <path>: <error>".
Status replace_file(const std::filesystem::path& path, std::string_view bytes, const ReplaceOptions& options = {});

// The same inside a folder already open as `folder_fd` (one checked not to be reached
// through a symbolic link, say): the file is the folder's entry named like the last
// part of `path`; `path` itself only names it in errors.
Status replace_file_in(int folder_fd, const std::filesystem::path& path, std::string_view bytes,
                       const ReplaceOptions& options = {});

// ".<name><tag>.tmp" beside `path`: what every temporary file of a replacement of
// `path` is named after ("<that>.<pid>.<16 hex digits>").
std::filesystem::path temporary_path_for(const std::filesystem::path& path, std::string_view tag = {});

// Whether a file name is one of those temporary files' names (or an older
// ".<name>.tmp" one) that a writer which died before its rename may leave behind.
bool is_temporary_name(std::string_view file_name);

}  // namespace zun::files

/*
 * Opens a path once and judges the resulting descriptor, not the path, so the file that was
 * checked is the one that gets read.
 */
#include "support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zun::files {
namespace fs = std::filesystem;

Result<int> open_regular_file(const fs::path& path) {
  // O_NONBLOCK lets the open of a pipe without a writer return at once, leaving fstat to refuse
  // it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    return fail(errno == ELOOP ? path.string() + " is a symbolic link, not a regular file" : std::strerror(errno));
  }
  struct stat info {};
  std::string error;
  if (::fstat(fd, &info) != 0) {
    error = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    error = std::strerror(EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    error = path.string() + " is not a regular file";
  }
  if (!error.empty()) {
    ::close(fd);
    return fail(std::move(error));
  }
  return fd;
}

Result<std::optional<std::string>> read_regular_file(const fs::path& path) {
  ZUN_TRY_LET(fd, open_regular_file(path));
  // A missing file becomes nullopt, while an empty one gives an empty string.
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read's error is saved first.
      const int code = errno;
      ::close(fd);
      return fail(std::strerror(code));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace zun::files

#include "support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zun::files {
namespace fs = std::filesystem;

ReadState read_regular_file(const fs::path& path, std::string& bytes, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadState::Missing;
    error = errno == ELOOP ? path.string() + " is a symbolic link, not a regular file" : std::strerror(errno);
    return ReadState::Failed;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    error = std::strerror(EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    error = path.string() + " is not a regular file";
  }
  if (!error.empty()) {
    ::close(fd);
    return ReadState::Failed;
  }
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      ::close(fd);
      return ReadState::Failed;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ReadState::Read;
}

}  // namespace zun::files

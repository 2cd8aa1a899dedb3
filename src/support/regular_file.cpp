#include "support/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zun::files {
namespace fs = std::filesystem;

int open_regular_file(const fs::path& path, ReadState& state, std::string& error) {
  state = ReadState::Failed;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      state = ReadState::Missing;
      return -1;
    }
    error = errno == ELOOP ? path.string() + " is a symbolic link, not a regular file" : std::strerror(errno);
    return -1;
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
    return -1;
  }
  state = ReadState::Read;
  return fd;
}

ReadState read_regular_file(const fs::path& path, std::string& bytes, std::string& error) {
  ReadState state;
  const int fd = open_regular_file(path, state, error);
  if (fd < 0) return state;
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

/*
 * Walks from a base folder down a list of names, holding one open descriptor at a time and
 * resolving each name relative to it. A handle owns its descriptor, so each early return closes
 * what was open.
 */
#include "journal/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace zun::journal {
namespace fs = std::filesystem;

FolderHandle::~FolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::string link_refusal(const fs::path& path) { return path.string() + " is a symbolic link, not a folder"; }

Result<FolderHandle> open_private_folder(const fs::path& base, const std::vector<std::string>& components,
                                         bool create) {
  if (create) {
    std::error_code ignored;
    // The error can be dropped because the open below fails and reports if the base is still not
    // there.
    fs::create_directories(base, ignored);
  }
  FolderHandle current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.open()) {
    if (errno == ENOENT && !create) return FolderHandle{};
    return fail("Could not open " + base.string() + ": " + std::strerror(errno));
  }
  fs::path path = base;
  for (const std::string& name : components) {
    path /= name;
    // EEXIST is accepted whatever the entry is; the openat below turns down links and plain files.
    if (create && ::mkdirat(current.fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("Could not create " + path.string() + ": " + std::strerror(errno));
    FolderHandle next(::openat(current.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.open()) {
      // Saved because the fstatat below may overwrite errno.
      const int error = errno;
      if (error == ENOENT && !create) return FolderHandle{};
      struct stat info {};
      if (::fstatat(current.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode))
        return fail(link_refusal(path));
      return fail("Could not open " + path.string() + ": " + std::strerror(error));
    }
    // Closes the parent's descriptor, which is no longer needed once the child is open.
    current = std::move(next);
  }
  return current;
}

}  // namespace zun::journal

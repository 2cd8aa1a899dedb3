#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <system_error>

#include "support/text.h"

namespace zun::files {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTemporaryMark = ".tmp";

std::string os_text(int code) { return std::system_category().message(code); }
std::string shown(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

// "<temporary_path_for>.<pid>.<16 hex digits>", the last part from a counter and a
// random number.
std::string unique_temporary_name(const fs::path& path, std::string_view tag) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
  const std::uint64_t part = random() ^ counter.fetch_add(1);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(part));
  return temporary_path_for(path, tag).filename().native() + "." + std::to_string(::getpid()) + "." + hex;
}

// Writes everything, syncs and closes; the errno of the first failure, else 0.
int write_sync_close(int fd, std::string_view bytes) {
  int failure = 0;
  while (!bytes.empty() && failure == 0) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  return failure;
}

// The bits the new file gets before any byte goes in; nullopt: the creation default.
std::optional<mode_t> wanted_bits(int folder_fd, const std::string& name, FileMode mode) {
  if (mode == FileMode::Private) return 0600;
  struct stat existing {};
  if (::fstatat(folder_fd, name.c_str(), &existing, 0) != 0) return std::nullopt;
  return existing.st_mode & 07777;
}

}  // namespace

fs::path temporary_path_for(const fs::path& path, std::string_view tag) {
  return path.parent_path() / ("." + path.filename().native() + std::string(tag) + std::string(kTemporaryMark));
}

bool is_temporary_name(std::string_view name) {
  if (!name.starts_with('.')) return false;
  if (name.ends_with(kTemporaryMark)) return true;
  const auto mark = name.rfind(".tmp.");
  return mark != std::string_view::npos && mark > 1;
}

Status replace_file_in(int folder_fd, const fs::path& path, std::string_view bytes, const ReplaceOptions& options) {
  const std::string name = path.filename().native();
  const std::optional<mode_t> bits = wanted_bits(folder_fd, name, options.mode);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temporary = unique_temporary_name(path, options.tag);
    // 0666 before the creation mask when no bits are wanted: a new file's default.
    fd = ::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  bits ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("Could not write " + shown(path) + ": " + os_text(errno));
  const auto give_up = [&](const std::string& message) {
    ::unlinkat(folder_fd, temporary.c_str(), 0);
    return fail(message);
  };
  // Narrowed or preserved before any byte goes in: a private file is never readable
  // to others, even briefly.
  if (bits && ::fchmod(fd, *bits) != 0) {
    const int code = errno;
    ::close(fd);
    if (options.mode == FileMode::Private)
      return give_up("Could not secure " + shown(path.parent_path() / temporary) + ": " + os_text(code));
    return give_up("Could not preserve permissions for " + shown(path) + ": " + os_text(code));
  }
  if (const int code = write_sync_close(fd, bytes); code != 0)
    return give_up("Could not write " + shown(path) + ": " + os_text(code));
  if (::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) != 0)
    return give_up("Could not replace " + shown(path) + ": " + os_text(errno));
  // The rename itself reaches the disk with the folder; the file is replaced either way.
  ::fsync(folder_fd);
  return {};
}

Status replace_file(const fs::path& path, std::string_view bytes, const ReplaceOptions& options) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return fail("Could not write " + shown(path) + ": " + os_text(errno));
  auto result = replace_file_in(folder_fd, path, bytes, options);
  ::close(folder_fd);
  return result;
}

}  // namespace zun::files

#include "integration/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <optional>
#include <system_error>

#include "integration/paths.h"
#include "support/text.h"

namespace zun::integration {
namespace {

std::string os_error(int code) { return std::system_category().message(code); }

struct ReadFailure {
  int code;
};

// Whole file as bytes, or the errno of the failing call.
std::expected<std::string, ReadFailure> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadFailure{errno});
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(ReadFailure{code});
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Writes everything, syncs and closes; the errno of the first failure.
int write_all_and_close(int fd, std::string_view bytes) {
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

void remove_quietly(const std::filesystem::path& path) { ::unlink(path.c_str()); }

bool valid_file_name(const std::filesystem::path& name) {
  const std::string text = name.string();
  return !text.empty() && text != "." && text != ".." && text::is_valid_utf8(text);
}

}  // namespace

Result<nlohmann::json> read_json_object(const std::filesystem::path& path, bool missing_allowed) {
  auto bytes = read_all(path);
  if (!bytes) {
    if (bytes.error().code == ENOENT && missing_allowed) return nlohmann::json::object();
    return fail("Could not read " + display(path) + ": " + os_error(bytes.error().code));
  }
  auto value = nlohmann::json::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(display(path) + " is not valid JSON.");
  if (!value.is_object()) return fail(display(path) + " must contain a JSON object.");
  return value;
}

Result<std::string> pretty_json(const nlohmann::json& value) {
  try {
    // nlohmann::json keeps object members in a std::map, whose string order is byte order.
    return value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

Status write_json(const std::filesystem::path& path, const nlohmann::json& object, WriteMode mode) {
  auto text = pretty_json(object);
  if (!text) return fail("Could not encode " + display(path) + ": " + text.error());
  return write_file_with_mode(path, *text, mode);
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".zun-velto.tmp");
}

namespace {

// "<temporary_path_for(path)>.<pid>.<16 hex digits>"
std::filesystem::path unique_temporary_for(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
  const std::uint64_t part = random() ^ counter.fetch_add(1);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(part));
  auto name = temporary_path_for(path);
  name += "." + std::to_string(::getpid()) + "." + hex;
  return name;
}

}  // namespace

Status write_file_with_mode(const std::filesystem::path& path, std::string_view bytes, WriteMode mode) {
  if (!path.has_relative_path()) return fail(display(path) + " has no parent folder.");
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("Could not create " + display(parent) + ": " + ec.message());
  }
  if (!valid_file_name(path.filename())) return fail(display(path) + " has no valid file name.");

  std::filesystem::path temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
    temporary = unique_temporary_for(path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                mode == WriteMode::Private ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail("Could not write " + display(path) + ": " + os_error(errno));
  // A private write must not expose the key even briefly: the bits are narrowed before
  // any byte goes in.
  if (mode == WriteMode::Private && ::fchmod(fd, 0600) != 0) {
    const int code = errno;
    ::close(fd);
    remove_quietly(temporary);
    return fail("Could not secure " + display(temporary) + ": " + os_error(code));
  }
  if (const int code = write_all_and_close(fd, bytes); code != 0) {
    remove_quietly(temporary);
    return fail("Could not write " + display(path) + ": " + os_error(code));
  }

  if (mode == WriteMode::Private) {
    if (auto secured = set_mode(temporary, 0600); !secured) {
      remove_quietly(temporary);
      return secured;
    }
  } else {
    struct stat target {};
    if (::stat(path.c_str(), &target) == 0 && ::chmod(temporary.c_str(), target.st_mode & 07777) != 0) {
      const int code = errno;
      remove_quietly(temporary);
      return fail("Could not preserve permissions for " + display(path) + ": " + os_error(code));
    }
  }

  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    remove_quietly(temporary);
    return fail("Could not replace " + display(path) + ": " + os_error(code));
  }
  return {};
}

Status set_mode(const std::filesystem::path& path, unsigned bits) {
  if (::chmod(path.c_str(), static_cast<mode_t>(bits)) != 0)
    return fail("Could not secure " + display(path) + ": " + os_error(errno));
  return {};
}

bool file_equals(const std::filesystem::path& path, std::string_view expected) {
  auto bytes = read_all(path);
  return bytes && text::is_valid_utf8(*bytes) && *bytes == expected;
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace zun::integration

/*
 * Reads files whole, and writes them through a replace step after creating the folders above them.
 * JSON goes in through read_json_object, which accepts only an object at the top level, and out
 * through write_json, which encodes first and then hands the text to write_file_with_mode.
 * Failures come back as results whose message names the path.
 */
#include "integration/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "integration/paths.h"
#include "support/atomic_file.h"
#include "support/text.h"

namespace zun::integration {
namespace {

// Shared by temporary_path_for and write_file_with_mode, so both pass the same tag for one target.
constexpr std::string_view kTemporaryTag = ".zun-velto";

std::string os_error(int code) { return std::system_category().message(code); }

// The whole file as bytes (links followed: a config file may be kept elsewhere);
// nullopt when nothing is at the path.
Result<std::optional<std::string>> read_all(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A link whose target is gone also counts as nothing there; other errors, such as a file where
    // a folder should be (ENOTDIR), are failures.
    if (errno == ENOENT) return std::nullopt;
    return fail(os_error(errno));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return fail(os_error(code));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// A path ending in a slash, such as "a/b/", has an empty file name and is refused.
bool valid_file_name(const std::filesystem::path& name) {
  const std::string text = name.string();
  return !text.empty() && text != "." && text != ".." && text::is_valid_utf8(text);
}

}  // namespace

// missing_allowed covers only an absent file, which reads as {}; an empty file is still an error,
// as it does not parse.
Result<nlohmann::json> read_json_object(const std::filesystem::path& path, bool missing_allowed) {
  auto bytes = read_all(path);
  if (!bytes) return fail("Could not read " + display(path) + ": " + bytes.error());
  if (!*bytes) {
    if (missing_allowed) return nlohmann::json::object();
    return fail("Could not read " + display(path) + ": " + os_error(ENOENT));
  }
  auto value = nlohmann::json::parse(**bytes, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail(display(path) + " is not valid JSON.");
  if (!value.is_object()) return fail(display(path) + " must contain a JSON object.");
  return value;
}

// Strict handling makes dump throw on a string that is not UTF-8, which becomes a failure here.
Result<std::string> pretty_json(const nlohmann::json& value) {
  try {
    // nlohmann::json keeps object members in a std::map, whose string order is byte order.
    return value.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::strict) + "\n";
  } catch (const nlohmann::json::exception& error) {
    return fail(error.what());
  }
}

// Encoding comes before any disk access, so a value that cannot be encoded leaves the existing
// file untouched.
Status write_json(const std::filesystem::path& path, const nlohmann::json& object, WriteMode mode) {
  auto text = pretty_json(object);
  if (!text) return fail("Could not encode " + display(path) + ": " + text.error());
  return write_file_with_mode(path, *text, mode);
}

std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
  return files::temporary_path_for(path, kTemporaryTag);
}

Status write_file_with_mode(const std::filesystem::path& path, std::string_view bytes, WriteMode mode) {
  // True for an empty path and for a bare root such as "/".
  if (!path.has_relative_path()) return fail(display(path) + " has no parent folder.");
  const std::filesystem::path parent = path.parent_path();
  // A bare name such as "a.json" has an empty parent, so there is no folder to create.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail("Could not create " + display(parent) + ": " + ec.message());
  }
  if (!valid_file_name(path.filename())) return fail(display(path) + " has no valid file name.");
  return files::replace_file(
      path, bytes,
      {mode == WriteMode::Private ? files::FileMode::Private : files::FileMode::KeepOrDefault, kTemporaryTag});
}

Status set_mode(const std::filesystem::path& path, unsigned bits) {
  if (::chmod(path.c_str(), static_cast<mode_t>(bits)) != 0)
    return fail("Could not secure " + display(path) + ": " + os_error(errno));
  return {};
}

// An absent or unreadable file counts as different, and so does content that is not UTF-8, even if
// `expected` holds the same bytes.
bool file_equals(const std::filesystem::path& path, std::string_view expected) {
  auto bytes = read_all(path);
  return bytes && *bytes && text::is_valid_utf8(**bytes) && **bytes == expected;
}

// Follows links, and needs search permission on the folders but no read permission on the file
// itself.
bool metadata_readable(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace zun::integration

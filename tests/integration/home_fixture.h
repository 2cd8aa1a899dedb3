#pragma once
// A temporary home folder per test, and a byte-and-mode picture of a folder tree.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>

#include "fixtures/temp_dir.h"
#include "integration/paths.h"

namespace zun::test {

// Sets the file-creation mask for the object's lifetime.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

// Every test gets its own HOME and XDG_CONFIG_HOME, no ZUN_KEY and the mask 022.
class HomeTest : public ::testing::Test {
 protected:
  ScopedUmask mask{022};
  TempDir root{"zun-integration-"};
  std::filesystem::path home = root / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", (root / "xdg").string()};
  ScopedEnv key_env{"ZUN_KEY", std::nullopt};
  integration::IntegrationPaths paths{home};

  void SetUp() override { std::filesystem::create_directories(home); }
};

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

struct Entry {
  bool folder = false;
  unsigned mode = 0;
  std::string content;
  bool operator==(const Entry&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << (entry.folder ? "folder " : "file ") << std::oct << entry.mode << std::dec << " ("
             << entry.content.size() << " bytes)";
}

// Every folder and file below `top`, by relative path, with its permission bits and content.
inline std::map<std::string, Entry> picture(const std::filesystem::path& top) {
  std::map<std::string, Entry> entries;
  if (!std::filesystem::exists(top)) return entries;
  for (const auto& item : std::filesystem::recursive_directory_iterator(top)) {
    Entry entry;
    entry.folder = item.is_directory();
    entry.mode = mode_of(item.path());
    if (!entry.folder) entry.content = read_file(item.path());
    entries[std::filesystem::relative(item.path(), top).string()] = entry;
  }
  return entries;
}

// While alive, writes past `bytes` into any one file fail with "File too large" (the
// process's file-size limit; SIGXFSZ ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  void (*previous_)(int) = nullptr;
};

// How many temporary files of write_file_with_mode for `path` lie beside it.
inline std::size_t temporaries_of(const std::filesystem::path& path) {
  const std::string prefix = "." + path.filename().string() + ".zun-velto.tmp";
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(path.parent_path(), ec))
    if (item.path().filename().string().starts_with(prefix)) ++count;
  return count;
}

}  // namespace zun::test

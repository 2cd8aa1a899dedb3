#include "support/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zun::files::read_regular_file;

// Whatever lies at the path, the read answers at once: the bytes of a regular file,
// "missing" for nothing, and an error naming the path for anything else.
TEST(RegularFile, ReadsOnlyRegularFilesAndNeverWaits) {
  zun::test::TempDir dir;
  const fs::path file = dir.write("state.json", "{\"phase\":\"idle\"}");
  fs::create_symlink(file, dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  const struct {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: nothing at the path
    std::string error;                 // empty: read
  } cases[] = {
      {"state.json", "{\"phase\":\"idle\"}", ""},
      {"missing", std::nullopt, ""},
      {"link", std::nullopt, (dir.path() / "link").string() + " is a symbolic link, not a regular file"},
      {"folder", std::nullopt, "Is a directory"},
      {"fifo", std::nullopt, (dir.path() / "fifo").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    const auto read = read_regular_file(dir.path() / c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error();
      EXPECT_EQ(*read, c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error(), c.error) << c.name;
    }
  }
}

}  // namespace

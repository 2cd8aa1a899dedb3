#include "support/regular_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fixtures/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using zun::files::ReadState;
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
    ReadState state;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"state.json", ReadState::Read, "{\"phase\":\"idle\"}", ""},
      {"missing", ReadState::Missing, "", ""},
      {"link", ReadState::Failed, "", (dir.path() / "link").string() + " is a symbolic link, not a regular file"},
      {"folder", ReadState::Failed, "", "Is a directory"},
      {"fifo", ReadState::Failed, "", (dir.path() / "fifo").string() + " is not a regular file"},
  };
  for (const auto& c : cases) {
    std::string bytes;
    std::string error;
    EXPECT_EQ(read_regular_file(dir.path() / c.name, bytes, error), c.state) << c.name;
    EXPECT_EQ(bytes, c.bytes) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

}  // namespace

/*
 * Exercises JSON reading and file writing on real files below home, checking errors by their text
 * and the disk by content, permission bits and left-over temporaries. read_json_object turns a
 * path into an object or a message naming that path. write_json encodes an object before it stores
 * it, while write_file_with_mode takes finished text. The tests hold both writers to one contract:
 * the target gets the complete new bytes or stays as it was. Failures are therefore forced at
 * separate steps: encoding, folder creation, writing and the final replacement.
 */
#include "integration/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <optional>
#include <string>

#include "home_fixture.h"

using namespace zun::integration;
using namespace zun::test;
namespace fs = std::filesystem;

namespace {

class FileLayer : public HomeTest {};

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

TEST_F(FileLayer, ReadJsonObjectAnswersObjectsAndNamesEveryProblem) {
  // With expected set the call must succeed and error goes unused; without it the call must fail
  // with exactly error.
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    bool missing_allowed;
    std::optional<nlohmann::json> expected;
    std::string error;  // "%" stands for the path
  };
  // The rows with rejected content allow a missing file, which shows that the allowance covers
  // absence alone. Malformed text and JSON of another type get different messages: {} {} is
  // invalid because of the second value, while [1, 2] parses and is refused for not being an
  // object.
  const Case cases[] = {
      {"missing-allowed", std::nullopt, true, nlohmann::json::object(), ""},
      {"missing-refused", std::nullopt, false, std::nullopt, "Could not read %: No such file or directory"},
      {"object", R"({"b": 1, "a": {"c": [true]}})", false, nlohmann::json{{"a", {{"c", {true}}}}, {"b", 1}}, ""},
      {"empty-object", "{}", false, nlohmann::json::object(), ""},
      {"empty-file", "", true, std::nullopt, "% is not valid JSON."},
      {"garbage", "{not json", true, std::nullopt, "% is not valid JSON."},
      {"trailing", "{} {}", true, std::nullopt, "% is not valid JSON."},
      {"bad-utf8", "{\"a\": \"\xFF\"}", true, std::nullopt, "% is not valid JSON."},
      {"array", "[1, 2]", true, std::nullopt, "% must contain a JSON object."},
      {"text", "\"key\"", true, std::nullopt, "% must contain a JSON object."},
      {"null", "null", true, std::nullopt, "% must contain a JSON object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home / (std::string(c.name) + ".json");
    if (c.content) write_file(path, *c.content);
    auto result = read_json_object(path, c.missing_allowed);
    if (c.expected) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.expected);
    } else {
      ASSERT_FALSE(result.has_value());
      std::string error = c.error;
      // A failing row needs a % in its error, since replace throws std::out_of_range when find
      // returns npos.
      error.replace(error.find('%'), 1, path.string());
      EXPECT_EQ(result.error(), error);
    }
  }
}

TEST_F(FileLayer, ReadJsonObjectReportsAFolderAsUnreadableEvenWhenMissingIsAllowed) {
  const fs::path path = home / "settings.json";
  fs::create_directories(path);
  for (bool allowed : {true, false}) {
    auto result = read_json_object(path, allowed);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Could not read " + path.string() + ": Is a directory");
  }
}

TEST_F(FileLayer, WriteJsonSortsMembersByBytesAtEveryLevelAndEndsWithNewline) {
  // By byte value the top-level names order as B (0x42), _ (0x5F), a (0x61), b (0x62), then the
  // accented letter, which starts with 0xC3. Neither input order nor a case-insensitive order
  // would give this.
  const auto object = nlohmann::json::parse(
      "{\"b\": {\"d\": [], \"c\": {}}, \"\xC3\xA9\": true, \"a\": \"\xC3\xA9t\xC3\xA9\", \"_\": [1, {\"z\": 1, \"y\": "
      "2.5}], \"B\": null}");
  const fs::path path = home / "out.json";
  ASSERT_TRUE(write_json(path, object, WriteMode::Ordinary));
  EXPECT_EQ(read_file(path),
            "{\n"
            "  \"B\": null,\n"
            "  \"_\": [\n"
            "    1,\n"
            "    {\n"
            "      \"y\": 2.5,\n"
            "      \"z\": 1\n"
            "    }\n"
            "  ],\n"
            "  \"a\": \"\xC3\xA9t\xC3\xA9\",\n"
            "  \"b\": {\n"
            "    \"c\": {},\n"
            "    \"d\": []\n"
            "  },\n"
            "  \"\xC3\xA9\": true\n"
            "}\n");
  EXPECT_EQ(read_file(path), *pretty_json(object));
}

TEST_F(FileLayer, WriteJsonRefusesTextItCannotEncodeAndWritesNothing) {
  const fs::path path = home / "out.json";
  // The byte 0xFF cannot occur in UTF-8, so the value can be built but not serialised.
  auto result = write_json(path, nlohmann::json{{"key", "\xFF"}}, WriteMode::Private);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(starts_with(result.error(), "Could not encode " + path.string() + ": ")) << result.error();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(temporaries_of(path), 0u);
}

TEST_F(FileLayer, WritesCreateTheFolderChainAndLeaveNoTemporaryFile) {
  const fs::path path = home / "a" / "b" / "c" / "file.txt";
  ASSERT_TRUE(write_file_with_mode(path, "hello", WriteMode::Ordinary));
  EXPECT_EQ(read_file(path), "hello");
  EXPECT_EQ(temporary_path_for(path), home / "a" / "b" / "c" / ".file.txt.zun-velto.tmp");
  EXPECT_EQ(temporaries_of(path), 0u);
  EXPECT_EQ(picture(home / "a").size(), 3u);  // b, b/c, b/c/file.txt
}

TEST_F(FileLayer, PermissionBitsFollowTheWriteMode) {
  struct Case {
    const char* name;
    std::optional<unsigned> existing;  // bits of the file being replaced
    bool stale_temporary;              // a left-over temporary file with bits 0644 (left alone)
    WriteMode mode;
    unsigned expected;
  };
  // Private gives 0600 whatever was there before, so replacing a 0644 file tightens it. Ordinary
  // keeps the bits of an existing file, such as 0640, and gives 0644 to a new one. In the last row
  // the 0644 bits of the stale temporary must not end up on the 0600 target.
  const Case cases[] = {
      {"private-new", std::nullopt, false, WriteMode::Private, 0600},
      {"private-over-0644", 0644, false, WriteMode::Private, 0600},
      {"private-over-stale-temporary", 0644, true, WriteMode::Private, 0600},
      {"ordinary-new", std::nullopt, false, WriteMode::Ordinary, 0644},
      {"ordinary-keeps-0640", 0640, false, WriteMode::Ordinary, 0640},
      {"ordinary-keeps-0755", 0755, false, WriteMode::Ordinary, 0755},
      {"ordinary-keeps-0600", 0600, true, WriteMode::Ordinary, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home / c.name / "file";
    if (c.existing) {
      // Longer than the replacement, so overwriting in place without truncation would leave a tail
      // that the read below would show.
      write_file(path, "old content that is longer");
      fs::permissions(path, static_cast<fs::perms>(*c.existing));
    }
    if (c.stale_temporary) {
      write_file(temporary_path_for(path), "stale");
      fs::permissions(temporary_path_for(path), static_cast<fs::perms>(0644));
    }
    ASSERT_TRUE(write_file_with_mode(path, "new", c.mode));
    EXPECT_EQ(read_file(path), "new");
    EXPECT_EQ(mode_of(path), c.expected);
    EXPECT_EQ(temporaries_of(path), c.stale_temporary ? 1u : 0u);
  }
}

// Concurrent writers of one file (parallel installs) never share a temporary file:
// every write succeeds, the file holds one writer's bytes, nothing is left behind.
TEST_F(FileLayer, ConcurrentWritersOfOneFileAllSucceed) {
  const fs::path path = home / "skills" / "SKILL.md";
  write_file(path, "old");
  fs::permissions(path, static_cast<fs::perms>(0644));
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  // 16 threads with 10 writes each make 160 replacements of one target. w is captured by copy
  // because the loop changes it while threads run; failures is shared by reference and is
  // therefore atomic.
  for (int w = 0; w < 16; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i)
        if (!write_file_with_mode(path, "writer " + std::to_string(w), WriteMode::Ordinary)) ++failures;
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(read_file(path).starts_with("writer ")) << read_file(path);
  EXPECT_EQ(mode_of(path), 0644u);
  EXPECT_EQ(temporaries_of(path), 0u);
}

// A write that fails part-way (here: the file-size limit) removes its temporary file
// and leaves the target as it was.
TEST_F(FileLayer, AWriteThatFailsRemovesItsTemporaryFile) {
  const fs::path path = home / "settings.json";
  write_file(path, "{}");
  // Declared outside the block so that the limit object is gone before the checks run.
  zun::Status result;
  {
    FileSizeLimit limit(4);
    // The text has 20 bytes against a limit of 4, so the failure comes while writing, not while
    // creating folders.
    result = write_file_with_mode(path, "a longer replacement", WriteMode::Private);
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not write " + path.string() + ": File too large");
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(temporaries_of(path), 0u);
}

TEST_F(FileLayer, FailedWritesNameThePathAndLeaveTheTargetAsItWas) {
  // Runs as root in CI, where permission bits do not stop writes: block each step with
  // something in the way instead.
  const fs::path blocker = home / "blocker";
  write_file(blocker, "a file where a folder must be");
  {
    // The error names blocker/sub, the folder that cannot be created below a regular file, not the
    // file to be written.
    const fs::path path = blocker / "sub" / "config.json";
    auto result = write_file_with_mode(path, "x", WriteMode::Private);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(starts_with(result.error(), "Could not create " + (blocker / "sub").string() + ": "))
        << result.error();
    EXPECT_EQ(read_file(blocker), "a file where a folder must be");
  }
  {
    // A left-over folder at the temporary name is not in the way of a new writer.
    const fs::path path = home / "dir" / "settings.json";
    write_file(path, "{\"old\": true}\n");
    fs::create_directories(temporary_path_for(path));
    ASSERT_TRUE(write_file_with_mode(path, "{}\n", WriteMode::Ordinary));
    EXPECT_EQ(read_file(path), "{}\n");
    EXPECT_TRUE(fs::is_directory(temporary_path_for(path)));  // not ours to remove
  }
  {
    const fs::path path = home / "target-is-folder";
    // A file cannot replace a folder, so here the last step is the one that fails, when the new
    // bytes are already in a temporary that must still be removed.
    write_file(path / "inside", "kept");
    auto result = write_file_with_mode(path, "x", WriteMode::Ordinary);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(starts_with(result.error(), "Could not replace " + path.string() + ": ")) << result.error();
    EXPECT_EQ(read_file(path / "inside"), "kept");
    EXPECT_FALSE(fs::exists(temporary_path_for(path)));
  }
}

TEST_F(FileLayer, PathsWithoutParentOrUsableNameAreRefused) {
  // std::filesystem gives / as its own parent_path, so testing for an empty parent would not catch
  // it.
  auto root_path = write_file_with_mode("/", "x", WriteMode::Ordinary);
  ASSERT_FALSE(root_path.has_value());
  EXPECT_EQ(root_path.error(), "/ has no parent folder.");

  // 0xFF makes the name invalid UTF-8. The message shows it as EF BF BD, the encoding of U+FFFD,
  // so the error text itself stays valid UTF-8.
  const fs::path bad_name = home / "bad\xFFname";
  auto result = write_file_with_mode(bad_name, "x", WriteMode::Ordinary);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), home.string() + "/bad\xEF\xBF\xBDname has no valid file name.");
  EXPECT_FALSE(fs::exists(bad_name));

  // filename() returns .. here, which is not empty but refers to a folder, so it needs its own
  // refusal.
  auto dots = write_file_with_mode(home / "..", "x", WriteMode::Ordinary);
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(dots.error(), (home / "..").string() + " has no valid file name.");
}

TEST_F(FileLayer, SetModeReplacesAllBitsOrNamesTheFile) {
  const fs::path path = home / "script";
  write_file(path, "x");
  // 04700 is the set-user-ID bit plus full owner access. Reaching 0755 means dropping the first
  // and adding group and other bits, so neither adding nor removing alone is enough.
  fs::permissions(path, static_cast<fs::perms>(04700));
  ASSERT_TRUE(set_mode(path, 0755));
  EXPECT_EQ(mode_of(path), 0755u);

  auto missing = set_mode(home / "missing", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Could not secure " + (home / "missing").string() + ": No such file or directory");
}

TEST_F(FileLayer, FileEqualsNeedsReadableUtf8WithExactlyTheBytes) {
  write_file(home / "same", "skill text\n");
  write_file(home / "longer", "skill text\n\n");
  // Compared with its own bytes below and still unequal, because content that is not UTF-8 does
  // not count.
  write_file(home / "binary", "\xFF\xFE");
  fs::create_directories(home / "folder");
  EXPECT_TRUE(file_equals(home / "same", "skill text\n"));
  // In both newline mismatches the file has one newline more than the text, so a prefix match or a
  // trimmed comparison would give the wrong answer.
  EXPECT_FALSE(file_equals(home / "longer", "skill text\n"));
  EXPECT_FALSE(file_equals(home / "same", "skill text"));
  EXPECT_FALSE(file_equals(home / "binary", "\xFF\xFE"));
  EXPECT_FALSE(file_equals(home / "missing", ""));
  EXPECT_FALSE(file_equals(home / "folder", ""));
}

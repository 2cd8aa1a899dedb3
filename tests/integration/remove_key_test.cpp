/*
 * Runs remove_reporting_key on a temporary home folder and checks both the config left on disk and
 * the health returned. Whether the file is rewritten depends on the "key" member being present,
 * not on its value: without one, content and mode stay as they were, and with one, the file is
 * written anew and made private. The environment key is passed in separately and is unaffected by
 * the removal. On an error the config must keep its exact bytes.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "home_fixture.h"
#include "integration/files.h"
#include "integration/health.h"

using namespace zun::integration;
using namespace zun::test;
namespace fs = std::filesystem;

namespace {

class RemoveKey : public HomeTest {
 protected:
  // On a failure this records the error and returns a default health, so the test's later checks
  // still run.
  IntegrationHealth remove(const std::optional<std::string>& environment_key = std::nullopt) {
    auto health = remove_reporting_key(home, environment_key);
    EXPECT_TRUE(health.has_value()) << health.error();
    return health.value_or(IntegrationHealth{});
  }
};

}  // namespace

TEST_F(RemoveKey, WithoutConfigFileNothingIsWritten) {
  const auto health = remove();
  EXPECT_EQ(health.key_source, KeySource::None);
  EXPECT_TRUE(picture(home).empty());
}

// Both texts would change if they were rewritten: the first would lose its spacing, and "{}" would
// gain a final newline. The mode is not tightened either.
TEST_F(RemoveKey, ConfigWithoutKeyIsNotRewritten) {
  const std::string text = "{ \"api\" : \"https://api.example.test\", \"z\": [] }";
  for (const std::string& content : {text, std::string("{}")}) {
    write_file(paths.config, content);
    fs::permissions(paths.config, static_cast<fs::perms>(0644));
    EXPECT_EQ(remove().key_source, KeySource::None);
    EXPECT_EQ(read_file(paths.config), content == text ? text : "{}");
    EXPECT_EQ(mode_of(paths.config), 0644u);
  }
}

TEST_F(RemoveKey, KeyIsRemovedOtherMembersKeptAndTheFileMadePrivate) {
  write_file(paths.config, R"({"key": "zun_live_gone", "api": "https://api.example.test", "agent": "claude"})");
  fs::permissions(paths.config, static_cast<fs::perms>(0644));
  const auto health = remove();
  // The rewritten file has its members sorted by name, a two-space indent and a final newline. It
  // becomes 0600 although no key is left in it.
  EXPECT_EQ(read_file(paths.config), "{\n  \"agent\": \"claude\",\n  \"api\": \"https://api.example.test\"\n}\n");
  EXPECT_EQ(mode_of(paths.config), 0600u);
  EXPECT_EQ(health.key_source, KeySource::None);
  EXPECT_EQ(health.key_prefix, std::nullopt);

  // A key member that is not a usable key goes all the same.
  for (const char* content : {R"({"key": ""})", R"({"key": 42})", R"({"key": null})"}) {
    write_file(paths.config, content);
    remove();
    EXPECT_EQ(read_file(paths.config), "{}\n") << content;
  }
}

TEST_F(RemoveKey, TheEnvironmentKeyStaysInEffect) {
  write_file(paths.config, R"({"api": "https://api.example.test"})");
  const auto health = remove("zun_live_environment");
  EXPECT_EQ(health.key_source, KeySource::Environment);
  EXPECT_EQ(health.key_prefix, "zun_live_envi");
  EXPECT_EQ(read_file(paths.config), R"({"api": "https://api.example.test"})");

  // Now both sources hold a key. Once the config's is gone, nothing is left for the environment
  // key to shadow, so the flag must be false.
  write_file(paths.config, R"({"key": "zun_live_config"})");
  const auto after = remove("zun_live_environment");
  EXPECT_EQ(after.key_source, KeySource::Environment);
  EXPECT_FALSE(after.env_key_shadows_config);
  EXPECT_EQ(read_file(paths.config), "{}\n");
}

TEST_F(RemoveKey, ProblemsLeaveTheConfigAsItWas) {
  struct Case {
    const char* name;
    const char* content;
    bool limit_file_size;
    std::string error;
  };
  const Case cases[] = {
      {"not json", "{key", false, paths.config.string() + " is not valid JSON."},
      {"array", "[\"zun_live_x\"]", false, paths.config.string() + " must contain a JSON object."},
      {"unwritable", "{\"key\": \"zun_live_x\", \"api\": \"https://api.example.test\"}", true,
       "Could not write " + paths.config.string() + ": File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(paths.config, c.content);
    // Declared outside the block because it is checked after the limit has been lifted. Its
    // starting text matches none of the expected errors.
    zun::Result<IntegrationHealth> health = zun::fail(std::string("not run"));
    {
      // The optional applies the limit to the third case alone and lifts it at the end of the
      // block. Eight bytes are too few for the config that remains once the key is removed.
      std::optional<FileSizeLimit> limit;
      if (c.limit_file_size) limit.emplace(8);
      health = remove_reporting_key(home, std::nullopt);
    }
    ASSERT_FALSE(health.has_value());
    EXPECT_EQ(health.error(), c.error);
    EXPECT_EQ(read_file(paths.config), c.content);
    EXPECT_EQ(temporaries_of(paths.config), 0u);
  }
  // The last case left a regular file at this path, and it has to go before a folder can take its
  // place.
  fs::remove(paths.config);
  fs::create_directories(paths.config);
  auto folder = remove_reporting_key(home, std::nullopt);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Could not read " + paths.config.string() + ": Is a directory");
}

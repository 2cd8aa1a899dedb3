/*
 * Runs install_integration on a temporary home folder and compares what it leaves there with exact
 * text, modes and health values. A test seeds files, installs through one of the fixture's two
 * helpers and reads the disk back. Together the cases pin an order of work: the key is checked
 * first, then the settings and the config are read, and only then is anything written. The Claude
 * skill precedes the Codex skill, the remaining files follow both, and the settings precede the
 * config. A problem found before the writing leaves the home untouched, while a failed write keeps
 * the files already finished.
 */
#include "integration/install.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "home_fixture.h"
#include "integration/artifacts.h"
#include "integration/files.h"

using namespace zun::integration;
using namespace zun::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class Install : public HomeTest {
 protected:
  const std::uint64_t carried = bundled_artifact_version();
  // The base class is constructed first, so `paths` is ready when this initialiser uses it.
  const std::string command = handler_command(paths);

  // A failed install is recorded with its error text, and a default health is returned so that the
  // test still runs its remaining checks. gtest evaluates the streamed error() only when the
  // expectation fails, so it is not called on a success.
  IntegrationHealth install(const std::optional<std::string>& key,
                            const std::optional<std::string>& environment_key = std::nullopt) {
    auto health = install_integration(home, key, environment_key);
    EXPECT_TRUE(health.has_value()) << health.error();
    return health.value_or(IntegrationHealth{});
  }

  // The counterpart of install(): here a success is the test failure, and error() is read only
  // when there is no value.
  std::string install_error(const std::optional<std::string>& key) {
    auto health = install_integration(home, key, std::nullopt);
    EXPECT_FALSE(health.has_value());
    return health.has_value() ? std::string() : health.error();
  }

  json read_json(const fs::path& path) { return json::parse(read_file(path)); }

  // The group the install must add to each of its four events. nlohmann::json turns a braced list
  // of pairs that start with a string into an object and other lists into arrays, so "hooks"
  // becomes an array holding one entry. With one pair of braces fewer it would become an object.
  json own_group() const { return {{"hooks", {{{"command", command}, {"timeout", 10}, {"type", "command"}}}}}; }
};

// Reads the repository's own file and not the bundled copy, so a bundle that has drifted from the
// sources fails the comparison.
std::string source_file(const char* relative) { return read_file(fs::path(ZUN_SOURCE_DIR) / relative); }

}  // namespace

TEST_F(Install, FreshHomeWithoutKeyWritesEverythingButTheConfig) {
  const auto health = install(std::nullopt);

  // Byte for byte the repository's artifacts (compared quietly: they are long).
  for (const auto& folder : {paths.claude_skill, paths.codex_skill}) {
    EXPECT_TRUE(read_file(folder / "SKILL.md") == source_file("artifacts/skills/zun-velto/SKILL.md")) << folder;
    EXPECT_EQ(mode_of(folder / "SKILL.md"), 0644u);
  }
  EXPECT_TRUE(read_file(paths.handler) == source_file("artifacts/zun-hook.mjs"));
  EXPECT_EQ(mode_of(paths.handler), 0755u);
  EXPECT_EQ(read_file(paths.record_file), "{\n  \"version\": " + std::to_string(carried) + "\n}\n");
  EXPECT_FALSE(fs::exists(paths.config));

  // Spelled out as text because comparing parsed JSON would hide the indentation, the member order
  // and the final newline. The events and members are alphabetical, as nlohmann::json keeps object
  // members sorted by name.
  std::string expected = "{\n  \"hooks\": {\n";
  const char* sorted_events[] = {"Notification", "SessionEnd", "SessionStart", "UserPromptSubmit"};
  for (const char* event : sorted_events) {
    // The fourth event gets no comma after it. Comparing pointers is enough, since `event` is a
    // copy of the array's own element.
    expected += std::string("    \"") + event + "\": [\n      {\n        \"hooks\": [\n          {\n" +
                "            \"command\": \"node \\\"" + paths.handler.string() + "\\\"\",\n" +
                "            \"timeout\": 10,\n" +
                "            \"type\": \"command\"\n          }\n        ]\n      }\n    ]" +
                (event == sorted_events[3] ? "\n" : ",\n");
  }
  expected += "  }\n}\n";
  EXPECT_EQ(read_file(paths.claude_settings), expected);

  // The extra parentheses stop the preprocessor from splitting the macro argument at the commas
  // inside the braces. Members not named here, such as artifacts_newer_than_bundled, take their
  // defaults in the expected value.
  EXPECT_EQ(health, (IntegrationHealth{.ready = false,
                                       .claude_skill = true,
                                       .codex_skill = true,
                                       .claude_hooks = true,
                                       .handler = true,
                                       .key_prefix = std::nullopt,
                                       .key_source = KeySource::None,
                                       .artifact_version = carried,
                                       .bundled_artifact_version = carried}));
  // Nothing else appears in the home folder.
  for (const auto& [relative, entry] : picture(home))
    EXPECT_TRUE(relative.starts_with(".claude") || relative.starts_with(".config") ||
                relative.starts_with(".agents"))
        << relative;
  EXPECT_EQ(temporaries_of(paths.claude_settings), 0u);
}

TEST_F(Install, NewKeyReplacesTheOldOneAndKeepsEveryOtherMemberPrivately) {
  write_file(paths.config,
             R"({"key": "zun_live_old", "api": "https://api.example.test", "agent": "codex", "extra": {"z": 1, "a": [2]}})");
  // Starts out readable by everyone, so the 0600 expected below has to come from the install.
  fs::permissions(paths.config, static_cast<fs::perms>(0644));

  const auto health = install("zun_live_new0123456789");
  EXPECT_EQ(read_json(paths.config), (json{{"agent", "codex"},
                                           {"api", "https://api.example.test"},
                                           {"extra", {{"a", {2}}, {"z", 1}}},
                                           {"key", "zun_live_new0123456789"}}));
  // The comparison above ignores layout. Formatting the parsed content again must give the same
  // bytes, which shows that the file was written in the form of pretty_json.
  EXPECT_EQ(read_file(paths.config), *pretty_json(read_json(paths.config)));
  EXPECT_EQ(mode_of(paths.config), 0600u);
  EXPECT_TRUE(health.ready);
  EXPECT_EQ(health.key_source, KeySource::Config);
  // The prefix is 13 characters long here: the nine of "zun_live_" and the next four, "new0".
  EXPECT_EQ(health.key_prefix, "zun_live_new0");
}

// Content and mode are handled separately. With a key in the file and none passed in, only the
// mode changes; the unusual spacing in the text would be lost if the file were parsed and written
// again.
TEST_F(Install, AnExistingKeyIsTightenedWithoutBeingRewritten) {
  const std::string with_key = "{ \"key\" : \"zun_live_kept\" }";
  write_file(paths.config, with_key);
  fs::permissions(paths.config, static_cast<fs::perms>(0644));
  EXPECT_TRUE(install(std::nullopt).ready);
  EXPECT_EQ(read_file(paths.config), with_key);
  EXPECT_EQ(mode_of(paths.config), 0600u);

  // This key member does not make the install ready, so the file counts as having no key and even
  // its mode stays at 0644.
  const std::string without_key = "{\"api\": \"https://api.example.test\", \"key\": \"\"}";
  write_file(paths.config, without_key);
  fs::permissions(paths.config, static_cast<fs::perms>(0644));
  EXPECT_FALSE(install(std::nullopt).ready);
  EXPECT_EQ(read_file(paths.config), without_key);
  EXPECT_EQ(mode_of(paths.config), 0644u);
}

// Only the key passed as the second argument goes into the config. One from the environment counts
// towards readiness but is not saved.
TEST_F(Install, EnvironmentKeyMakesItReadyWithoutAConfigFile) {
  const auto health = install(std::nullopt, "zun_live_from_env");
  EXPECT_TRUE(health.ready);
  EXPECT_EQ(health.key_source, KeySource::Environment);
  EXPECT_FALSE(fs::exists(paths.config));
}

TEST_F(Install, HookEntriesMergeAroundTheUsersOwn) {
  const json user_entry = {{"type", "command"}, {"command", "/usr/local/bin/notify"}};
  const json user_group = {{"matcher", "startup"}, {"hooks", {user_entry}}};
  // The path belongs to another home folder, so an old entry has to be recognised without matching
  // this home's `command` exactly.
  const json old_entry = {{"type", "command"}, {"command", "node \"/Users/old/.config/zun.velto/zun-hook.mjs\""}};
  // Each event holds a different starting shape. SessionStart has a group with only the old entry,
  // which goes entirely; UserPromptSubmit mixes both entries in one group, which must survive with
  // the user's entry alone; Notification has an empty group to drop and three odd elements to
  // keep; SessionEnd is not an array and is replaced. Stop is not an event the install manages, so
  // even the old entry in it stays.
  const json settings = {
      {"model", "opus"},
      {"permissions", {{"allow", {"Bash(git status)"}}}},
      {"hooks",
       {{"SessionStart", {user_group, {{"hooks", {old_entry}}}}},
        {"UserPromptSubmit", {{{"matcher", ""}, {"hooks", {old_entry, user_entry}}}}},
        {"Notification", {{{"hooks", json::array()}}, "odd", {{"matcher", "x"}}, {{"hooks", "not an array"}}}},
        {"SessionEnd", "not an array"},
        {"Stop", {{{"hooks", {old_entry}}}}}}}};
  write_file(paths.claude_settings, settings.dump());

  EXPECT_TRUE(install(std::nullopt).claude_hooks);
  // Our group comes last in each array, after whatever was kept. Notification, for example, goes
  // from four elements to three and then back to four.
  const json expected = {
      {"model", "opus"},
      {"permissions", {{"allow", {"Bash(git status)"}}}},
      {"hooks",
       {{"SessionStart", {user_group, own_group()}},
        {"UserPromptSubmit", {{{"matcher", ""}, {"hooks", {user_entry}}}, own_group()}},
        {"Notification", {"odd", {{"matcher", "x"}}, {{"hooks", "not an array"}}, own_group()}},
        {"SessionEnd", {own_group()}},
        {"Stop", {{{"hooks", {old_entry}}}}}}}};
  EXPECT_EQ(read_json(paths.claude_settings), expected);
}

// Only the unusable "hooks" member is replaced; its neighbour "theme" has to survive each round.
TEST_F(Install, HooksThatAreNotAnObjectAreReplaced) {
  for (const json& hooks : {json("text"), json::array({1, 2}), json(nullptr)}) {
    write_file(paths.claude_settings, json{{"hooks", hooks}, {"theme", "dark"}}.dump());
    EXPECT_TRUE(install(std::nullopt).claude_hooks) << hooks;
    const json settings = read_json(paths.claude_settings);
    EXPECT_EQ(settings["theme"], "dark");
    EXPECT_EQ(settings["hooks"], (json{{"Notification", {own_group()}},
                                       {"SessionEnd", {own_group()}},
                                       {"SessionStart", {own_group()}},
                                       {"UserPromptSubmit", {own_group()}}}))
        << hooks;
  }
}

// An entry is ours when its command is a string containing zun-hook.mjs, in that exact case. The
// first group therefore loses one of its four entries, and the second goes because nothing is left
// in it. The third was empty already and goes too. The upper-case command and the bare 42 stay, so
// five elements become three.
TEST(StripZunGroups, RemovesOnlyOurEntriesAndTheGroupsTheyEmpty) {
  const json groups = {
      {{"hooks", {{{"command", "x/zun-hook.mjs --flag"}}, {{"command", 5}}, "entry", {{"type", "command"}}}}},
      {{"hooks", {{{"type", "command"}, {"command", "node zun-hook.mjs"}}}}},
      {{"hooks", json::array()}},
      {{"matcher", "m"}, {"hooks", {{{"command", "echo ZUN-HOOK.MJS"}}}}},
      42,
  };
  EXPECT_EQ(strip_zun_groups(groups), (json{
                                          {{"hooks", {{{"command", 5}}, "entry", {{"type", "command"}}}}},
                                          {{"matcher", "m"}, {"hooks", {{{"command", "echo ZUN-HOOK.MJS"}}}}},
                                          42,
                                      }));
  EXPECT_EQ(strip_zun_groups(json::array()), json::array());
}

// The key passed in is valid, so the error can only come from the file. The picture covers folders
// and modes as well as content, so even a newly created empty folder would fail the comparison.
TEST_F(Install, FilesItCannotUnderstandStopTheInstallBeforeAnyWrite) {
  struct Case {
    const char* name;
    fs::path file;
    const char* content;
    std::string error;
  };
  const Case cases[] = {
      {"settings garbage", paths.claude_settings, "{\"hooks\": ", paths.claude_settings.string() + " is not valid JSON."},
      {"settings array", paths.claude_settings, "[]", paths.claude_settings.string() + " must contain a JSON object."},
      {"config garbage", paths.config, "key=zun_live_x", paths.config.string() + " is not valid JSON."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, which would otherwise be reported in place of this one.
    fs::remove_all(home);
    write_file(c.file, c.content);
    const auto before = picture(home);
    EXPECT_EQ(install_error("zun_live_valid"), c.error);
    EXPECT_EQ(picture(home), before);
  }
}

TEST_F(Install, KeysWithoutTheLivePrefixAreRefusedBeforeAnythingIsRead) {
  write_file(paths.claude_settings, "{\"model\": \"opus\"}");
  write_file(paths.config, "{\"key\": \"zun_live_old\"}");
  const auto before = picture(home);
  // Each key misses the prefix in its own way: "zun_live" lacks only the final underscore, and
  // others differ in case, in a leading space or in the separator.
  for (const char* key : {"", "zun_live", "zun_test_0123456789", "ZUN_LIVE_0123", " zun_live_0123", "zun-live-0123"}) {
    EXPECT_EQ(install_error(key), "The zun.velto key is not valid.") << key;
    EXPECT_EQ(picture(home), before) << key;
  }
  // Even a settings file that does not parse is not looked at for an invalid key.
  write_file(paths.claude_settings, "{");
  EXPECT_EQ(install_error("bad"), "The zun.velto key is not valid.");

  // The check is for the prefix alone, with no minimum length beyond it: the bare nine characters
  // are accepted and replace the old key.
  write_file(paths.claude_settings, "{}");
  EXPECT_EQ(std::string(kLiveKeyPrefix).size(), 9u);
  EXPECT_TRUE(install(std::string(kLiveKeyPrefix)).ready);
  EXPECT_EQ(read_json(paths.config)["key"], kLiveKeyPrefix);
}

// With a newer record the install only fills gaps. The existing Claude skill and handler stay, the
// absent Codex skill comes from the bundle, and the record keeps the higher version, so the next
// install still treats the set as newer.
TEST_F(Install, NewerInstalledSetIsNeverDowngradedOnlyCompleted) {
  write_file(paths.record_file, artifact_record(carried + 2).dump());
  write_file(paths.claude_skill / "SKILL.md", "skill from a newer release");
  write_file(paths.handler, "// handler from a newer release");
  // Differs from the 0755 of a handler the install writes, so a changed mode would show even if
  // the content were kept.
  fs::permissions(paths.handler, static_cast<fs::perms>(0700));

  const auto health = install(std::nullopt, "zun_live_env");
  EXPECT_EQ(read_file(paths.claude_skill / "SKILL.md"), "skill from a newer release");
  EXPECT_EQ(read_file(paths.handler), "// handler from a newer release");
  EXPECT_EQ(mode_of(paths.handler), 0700u);
  EXPECT_EQ(read_file(paths.codex_skill / "SKILL.md"), artifacts::skill());
  EXPECT_EQ(installed_artifact_version(paths.record_file), carried + 2);
  EXPECT_TRUE(health.claude_hooks);
  EXPECT_TRUE(health.artifacts_newer_than_bundled);
  EXPECT_TRUE(health.artifacts_restored_from_bundle);
  EXPECT_TRUE(health.ready && health.claude_skill && health.codex_skill && health.handler);

  // A missing handler is restored too, with its execute bits.
  fs::remove(paths.handler);
  EXPECT_TRUE(install(std::nullopt).handler);
  EXPECT_EQ(read_file(paths.handler), artifacts::hook_handler());
  EXPECT_EQ(mode_of(paths.handler), 0755u);
}

// An older record makes the install overwrite files that exist. The handler's mode must be set as
// well, because replacing only the content would leave 0600 and no execute bit.
TEST_F(Install, OlderInstalledSetIsRewrittenInFull) {
  write_file(paths.record_file, artifact_record(0).dump());
  write_file(paths.claude_skill / "SKILL.md", "old skill");
  write_file(paths.handler, "// old handler");
  fs::permissions(paths.handler, static_cast<fs::perms>(0600));
  const auto health = install(std::nullopt);
  EXPECT_EQ(read_file(paths.claude_skill / "SKILL.md"), artifacts::skill());
  EXPECT_EQ(read_file(paths.handler), artifacts::hook_handler());
  EXPECT_EQ(mode_of(paths.handler), 0755u);
  EXPECT_EQ(installed_artifact_version(paths.record_file), carried);
  EXPECT_TRUE(health.claude_skill && health.codex_skill && health.handler && health.claude_hooks);
}

TEST_F(Install, SecondInstallLeavesEveryFileByteForByteTheSame) {
  write_file(paths.claude_settings, R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "echo hi"}]}]}})");
  // Neither the 0644 of a new file under the mask 022 nor the private 0600, so finding it at the
  // end shows that the settings keep their own mode through four installs.
  fs::permissions(paths.claude_settings, static_cast<fs::perms>(0640));
  // The second round's first install adds the config, so the picture to compare with is taken anew
  // after it.
  for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>("zun_live_k")}) {
    install(key);
    const auto first = picture(home);
    install(key);
    EXPECT_EQ(picture(home), first);
  }
  EXPECT_EQ(mode_of(paths.claude_settings), 0640u);
}

// There is no rollback: a failed step leaves the earlier files in place, and running the install
// again after the obstacle is gone finishes the work.
TEST_F(Install, AFailedStepKeepsEarlierFilesAndARerunCompletes) {
  write_file(home / ".agents", "a file where the Codex folder must be");
  const std::string error = install_error("zun_live_k");
  EXPECT_TRUE(error.starts_with("Could not create " + paths.codex_skill.string() + ": ")) << error;
  EXPECT_EQ(read_file(paths.claude_skill / "SKILL.md"), artifacts::skill());  // the step before the failure
  EXPECT_FALSE(fs::exists(paths.handler));                                    // the steps after it
  EXPECT_FALSE(fs::exists(paths.record_file));
  EXPECT_FALSE(fs::exists(paths.claude_settings));
  EXPECT_FALSE(fs::exists(paths.config));

  fs::remove(home / ".agents");
  const auto health = install("zun_live_k");
  EXPECT_TRUE(health.ready && health.claude_hooks && health.handler);
}

// A missing config is acceptable, but one that cannot be looked up is an error, even when no key
// is to be saved. It is found before the .claude folder is created.
TEST_F(Install, AConfigFolderThatCannotBeReadStopsTheInstall) {
  write_file(home / ".config", "a file where the config folder must be");
  EXPECT_EQ(install_error(std::nullopt), "Could not read " + paths.config.string() + ": Not a directory");
  EXPECT_FALSE(fs::exists(home / ".claude"));
}

TEST_F(Install, AnUnwritableSettingsOrConfigFileStaysAsItWas) {
  // Installed artifacts newer than ours are left alone, so the settings and the config
  // are the only files written; the file-size limit lets the smaller one through.
  write_file(paths.record_file, "{\"version\": 999}\n");
  // The handler and both skills must exist. A missing one would be restored from the bundle, and
  // that write could hit the limit before the settings are reached.
  write_file(paths.handler, "// newer handler\n");
  write_file(paths.claude_skill / "SKILL.md", "newer skill\n");
  write_file(paths.codex_skill / "SKILL.md", "newer skill\n");

  const std::string settings = "{\"model\": \"opus\"}";
  write_file(paths.claude_settings, settings);
  {
    FileSizeLimit limit(100);  // the merged settings are larger
    EXPECT_EQ(install_error("zun_live_k"), "Could not write " + paths.claude_settings.string() + ": File too large");
  }
  // The 17 bytes are still whole and no temporary is left beside them, so a write that fails
  // halfway neither truncates the target nor leaves debris.
  EXPECT_EQ(read_file(paths.claude_settings), settings);
  EXPECT_EQ(temporaries_of(paths.claude_settings), 0u);

  // The 4000 letters keep the rewritten config above the 3000-byte limit. It is written here,
  // after the first limit has ended, because that limit would have stopped this write too.
  const std::string config = "{\"key\": \"zun_live_old\", \"note\": \"" + std::string(4000, 'n') + "\"}";
  write_file(paths.config, config);
  {
    FileSizeLimit limit(3000);  // the settings fit, the config does not
    EXPECT_EQ(install_error("zun_live_new"), "Could not write " + paths.config.string() + ": File too large");
  }
  EXPECT_EQ(read_file(paths.config), config);
  EXPECT_EQ(temporaries_of(paths.config), 0u);
  EXPECT_TRUE(read_json(paths.claude_settings).contains("hooks"));  // the step before it ran
}

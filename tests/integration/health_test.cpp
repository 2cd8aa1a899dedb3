/*
 * Checks how the state of an installation is derived from files below home and an optional
 * environment key. inspect_integration combines separate questions: which key applies, whether the
 * version record lets the skill and handler files count, and whether the settings hold the hook
 * command. An absent file is a normal state, while a config or settings file that exists but holds
 * no JSON object gives an error. ready needs a key and the artifacts, but not the hooks. The
 * fixture writes files directly, without running an install, so a test can spoil one of them and
 * tie the changed field to its cause.
 */
#include "integration/health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "home_fixture.h"
#include "integration/artifacts.h"
#include "integration/install.h"

using namespace zun::integration;
using namespace zun::test;
namespace fs = std::filesystem;

namespace {

class Health : public HomeTest {
 protected:
  const std::uint64_t carried = bundled_artifact_version();

  void write_record(std::uint64_t version) { write_file(paths.record_file, artifact_record(version).dump()); }
  void write_config(const std::string& text) { write_file(paths.config, text); }

  // Everything a current install leaves behind, written directly.
  void lay_down_current_artifacts() {
    write_file(paths.claude_skill / "SKILL.md", std::string(artifacts::skill()));
    write_file(paths.codex_skill / "SKILL.md", std::string(artifacts::skill()));
    write_file(paths.handler, std::string(artifacts::hook_handler()));
    // The record belongs to the set: without the current version in it the three files above would
    // not count, however exact their bytes.
    write_record(carried);
  }

  IntegrationHealth inspect(const std::optional<std::string>& environment_key = std::nullopt) {
    auto health = inspect_integration(home, environment_key);
    EXPECT_TRUE(health.has_value()) << health.error();
    // EXPECT_TRUE does not stop the test, so value_or hands back a default health instead of
    // reading a value out of an error.
    return health.value_or(IntegrationHealth{});
  }
};

// Builds {"hooks": {event: [{"hooks": [{"type": "command", "command": ...}]}]}} for the events in
// kHookEvents. SessionEnd alone takes command_for_last, so a test can spoil one event and leave
// the others right.
nlohmann::json settings_with(const std::string& command_for_all, const std::string& command_for_last) {
  nlohmann::json hooks = nlohmann::json::object();
  for (auto event : kHookEvents) {
    const std::string& command = event == std::string_view("SessionEnd") ? command_for_last : command_for_all;
    hooks[std::string(event)] = {{{"hooks", {{{"type", "command"}, {"command", command}}}}}};
  }
  return {{"hooks", hooks}};
}

}  // namespace

TEST(KeyPrefix, CountsUnicodeCharactersNotBytes) {
  struct Case {
    std::string key;
    std::string expected;
  };
  // The prefix is the first 13 code points: zun_live_abcdefghijk, 20 characters, is cut to
  // zun_live_abcd, and a key of 13 or fewer comes back whole. Cutting by bytes could split a
  // character: twelve 2-byte characters and one 4-byte character keep 28 bytes, and thirteen
  // 3-byte characters keep 39.
  const Case cases[] = {
      {"zun_live_abcdefghijk", "zun_live_abcd"},  // 20 ASCII characters
      {"zun_live_a", "zun_live_a"},               // 10: its own prefix
      {"abcdefghijklm", "abcdefghijklm"},         // exactly 13
      {"", ""},
      // Twelve 2-byte characters, then a 4-byte one (the 13th), then more.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xF0\x9F\x94\x91xyz",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xF0\x9F\x94\x91"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_prefix(c.key), c.expected) << c.key;
}

TEST(ArtifactVersions, OnlyNonNegativeIntegersCount) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value. 1.0 and 1e0 are refused although
  // they equal 1, because the JSON parser yields them as floating point. Unusable input gives
  // nullopt and not 0, since 0 is itself a valid version here.
  const Case cases[] = {
      {R"({"version": 1})", 1},
      {R"({"version": 0})", 0},
      {R"({"version": 18446744073709551615})", 18446744073709551615ull},
      {R"({"note": "x", "version": 7})", 7},
      {R"({"version": -1})", std::nullopt},
      {R"({"version": 1.0})", std::nullopt},
      {R"({"version": 1e0})", std::nullopt},
      {R"({"version": "1"})", std::nullopt},
      {R"({"version": null})", std::nullopt},
      {R"({"note": "no version"})", std::nullopt},
      {R"([1])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_manifest_version(c.text), c.expected) << c.text;
}

TEST(ArtifactVersions, TheCarriedManifestDeclaresAVersion) {
  EXPECT_EQ(parse_manifest_version(artifacts::manifest()), bundled_artifact_version());
}

// GoogleTest runs suites whose name ends in DeathTest first, before other tests may have started
// threads. The dying call runs in a child process, so the test itself goes on to the good manifest
// below.
TEST(ArtifactVersionsDeathTest, AManifestWithoutVersionStopsTheProcess) {
  EXPECT_DEATH(manifest_version_or_stop(R"({"version": "one"})"),
               "artifact-version.json must declare a numeric version");
  EXPECT_EQ(manifest_version_or_stop(R"({"version": 4})"), 4u);
}

TEST_F(Health, InstalledVersionIsZeroForAnyUnusableRecord) {
  EXPECT_EQ(installed_artifact_version(paths.record_file), 0u);  // missing
  // Unlike a bad config file, a bad record is not an error: it reads as version 0, the same as
  // having no record.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"not json", 0}, {"[3]", 0}, {"{}", 0}, {R"({"version": -2})", 0}, {R"({"version": 1.0})", 0},
      {R"({"version": 3})", 3},
  };
  for (const auto& [text, expected] : cases) {
    write_file(paths.record_file, text);
    EXPECT_EQ(installed_artifact_version(paths.record_file), expected) << text;
  }
  fs::remove(paths.record_file);
  fs::create_directories(paths.record_file);
  EXPECT_EQ(installed_artifact_version(paths.record_file), 0u);
}

TEST_F(Health, NothingInstalledAndNoKey) {
  auto health = inspect();
  IntegrationHealth expected;
  expected.bundled_artifact_version = carried;
  EXPECT_EQ(health, expected);
  auto key = read_reporting_key(home, std::nullopt);
  ASSERT_TRUE(key.has_value());
  // Two layers: the outer result says that reading worked, the inner optional that no key was
  // found. Having no key is not an error.
  EXPECT_EQ(*key, std::nullopt);
  EXPECT_TRUE(picture(home).empty());  // inspection writes nothing
}

TEST_F(Health, ConfigKeysThatAreNotNonEmptyTextCountAsNoKey) {
  // With the artifacts current, the key is the one thing left that can hold ready at false.
  lay_down_current_artifacts();
  for (const char* text : {"{}", R"({"key": ""})", R"({"key": 42})", R"({"key": null})", R"({"key": ["k"]})",
                           R"({"api": "https://x", "key": {}})"}) {
    write_config(text);
    auto health = inspect();
    EXPECT_EQ(health.key_source, KeySource::None) << text;
    EXPECT_EQ(health.key_prefix, std::nullopt) << text;
    EXPECT_FALSE(health.ready) << text;
    EXPECT_TRUE(health.claude_skill && health.codex_skill && health.handler) << text;
    auto key = read_reporting_key(home, std::nullopt);
    ASSERT_TRUE(key.has_value()) << text;
    EXPECT_EQ(*key, std::nullopt) << text;
  }
}

TEST_F(Health, UnreadableFilesAreReportedWithTheirPath) {
  struct Case {
    const char* name;
    fs::path file;
    const char* content;
    std::string error;
  };
  const Case cases[] = {
      {"config array", paths.config, "[]", paths.config.string() + " must contain a JSON object."},
      {"config garbage", paths.config, "{", paths.config.string() + " is not valid JSON."},
      {"settings array", paths.claude_settings, "[1]", paths.claude_settings.string() + " must contain a JSON object."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file, c.content);
    auto health = inspect_integration(home, std::nullopt);
    ASSERT_FALSE(health.has_value());
    EXPECT_EQ(health.error(), c.error);
    // The bad file has to go before the next row: a broken config still in place could be reported
    // instead of the settings file.
    fs::remove(c.file);
  }
  write_config("[]");
  auto key = read_reporting_key(home, std::nullopt);
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error(), paths.config.string() + " must contain a JSON object.");
  // With an environment key the config file is not read at all.
  EXPECT_EQ(read_reporting_key(home, "zun_live_env").value(), std::optional<std::string>("zun_live_env"));
  fs::remove(paths.config);
  fs::create_directories(paths.config);
  auto folder = inspect_integration(home, std::nullopt);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Could not read " + paths.config.string() + ": Is a directory");
}

TEST_F(Health, EnvironmentKeyWinsAndShadowsADifferentConfigKey) {
  lay_down_current_artifacts();
  struct Case {
    const char* name;
    std::optional<std::string> config_key;
    std::optional<std::string> environment_key;
    KeySource source;
    std::optional<std::string> prefix;
    bool shadows;
  };
  // Shadowing needs both keys and a difference between them, so equal keys do not set it. The
  // environment key is used as given: the spaces around zun_live_spaced stay, and the leading one
  // counts among the 13 characters of the prefix.
  const Case cases[] = {
      {"config only", "zun_live_config_key", std::nullopt, KeySource::Config, "zun_live_conf", false},
      {"different", "zun_live_config_key", "zun_live_environment", KeySource::Environment, "zun_live_envi", true},
      {"equal", "zun_live_same", "zun_live_same", KeySource::Environment, "zun_live_same", false},
      {"environment only", std::nullopt, " zun_live_spaced ", KeySource::Environment, " zun_live_spa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writing {} when a row has no config key clears the key that the row before left behind.
    write_config(c.config_key ? nlohmann::json{{"key", *c.config_key}}.dump() : "{}");
    auto health = inspect(c.environment_key);
    EXPECT_EQ(health.key_source, c.source);
    EXPECT_EQ(health.key_prefix, c.prefix);
    EXPECT_EQ(health.env_key_shadows_config, c.shadows);
    EXPECT_TRUE(health.ready);
    auto key = read_reporting_key(home, c.environment_key);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(*key, c.environment_key ? c.environment_key : c.config_key);
  }
}

TEST_F(Health, CurrentInstallCountsArtifactsByTheirExactBytes) {
  lay_down_current_artifacts();
  write_config(R"({"key": "zun_live_0123456789abcdef"})");
  auto health = inspect();
  EXPECT_TRUE(health.ready && health.claude_skill && health.codex_skill && health.handler);
  EXPECT_EQ(health.artifact_version, carried);
  EXPECT_FALSE(health.artifacts_newer_than_bundled || health.artifacts_restored_from_bundle);

  // One changed byte in one skill: that skill is not installed, and not ready.
  std::string changed(artifacts::skill());
  // Flipping one bit keeps the length the same, so a comparison by size would miss it.
  changed[changed.size() / 2] ^= 0x01;
  write_file(paths.codex_skill / "SKILL.md", changed);
  health = inspect();
  EXPECT_TRUE(health.claude_skill);
  EXPECT_FALSE(health.codex_skill);
  EXPECT_FALSE(health.ready);

  write_file(paths.handler, std::string(artifacts::hook_handler()) + " ");
  EXPECT_FALSE(inspect().handler);
}

TEST_F(Health, StaleOrMissingRecordMeansNothingCounts) {
  lay_down_current_artifacts();
  write_config(R"({"key": "zun_live_0123456789abcdef"})");
  fs::remove(paths.record_file);  // older skill files, no record: version 0
  // The three files still hold the bundled bytes, yet version 0 is not the carried one, so they do
  // not count. The key is looked up apart from the artifacts and is still found.
  auto health = inspect();
  EXPECT_EQ(health.artifact_version, 0u);
  EXPECT_FALSE(health.claude_skill || health.codex_skill || health.handler || health.ready);
  EXPECT_EQ(health.key_source, KeySource::Config);
}

TEST_F(Health, NewerRecordCountsExistingFilesWhateverTheirContent) {
  write_record(carried + 4);
  auto health = inspect("zun_live_env");
  EXPECT_FALSE(health.claude_skill || health.codex_skill || health.handler || health.ready);
  EXPECT_TRUE(health.artifacts_newer_than_bundled);
  EXPECT_FALSE(health.artifacts_restored_from_bundle);
  EXPECT_EQ(health.artifact_version, carried + 4);

  // Under a newer record existence replaces the byte comparison, so text unlike the bundled copies
  // still counts and gives ready.
  write_file(paths.claude_skill / "SKILL.md", "a newer skill");
  write_file(paths.codex_skill / "SKILL.md", "a newer skill");
  write_file(paths.handler, "// a newer handler");
  health = inspect("zun_live_env");
  EXPECT_TRUE(health.claude_skill && health.codex_skill && health.handler && health.ready);
  EXPECT_FALSE(health.artifacts_restored_from_bundle);

  // Any one of the three files equal to our own copy marks the set as restored.
  const std::pair<fs::path, std::string_view> restorable[] = {
      {paths.claude_skill / "SKILL.md", artifacts::skill()},
      {paths.codex_skill / "SKILL.md", artifacts::skill()},
      {paths.handler, artifacts::hook_handler()},
  };
  for (const auto& [file, text] : restorable) {
    // The newer text is put back after each turn, so that one restored file at a time has to
    // trigger the flag.
    const std::string before = read_file(file);
    write_file(file, std::string(text));
    EXPECT_TRUE(inspect().artifacts_restored_from_bundle) << file;
    write_file(file, before);
  }
}

TEST_F(Health, HooksNeedTheExactHandlerCommandUnderAllFourEvents) {
  const std::string command = handler_command(paths);
  // The quotes keep a home path with spaces in one shell argument. hooks_installed compares the
  // whole command, so the same script name under another folder does not match.
  EXPECT_EQ(command, "node \"" + home.string() + "/.config/zun.velto/zun-hook.mjs\"");

  EXPECT_TRUE(hooks_installed(settings_with(command, command), command));
  EXPECT_FALSE(hooks_installed(settings_with(command, "node \"/elsewhere/zun-hook.mjs\""), command));
  EXPECT_FALSE(hooks_installed(nlohmann::json::object(), command));
  // A hooks member that is not an object means not installed; it must not throw.
  EXPECT_FALSE(hooks_installed({{"hooks", "text"}}, command));

  auto missing_event = settings_with(command, command);
  missing_event["hooks"].erase("Notification");
  EXPECT_FALSE(hooks_installed(missing_event, command));

  auto wrong_type = settings_with(command, command);
  wrong_type["hooks"]["SessionEnd"][0]["hooks"][0]["type"] = "prompt";
  EXPECT_FALSE(hooks_installed(wrong_type, command));

  // Odd elements are skipped; one good entry anywhere in the event is enough.
  auto mixed = settings_with(command, command);
  // Of the six elements, the first two are not objects, the third has no hooks, the fourth has
  // text there, and the fifth holds a number, an entry without a command and one with another
  // command. Only the sixth matches, so the search must pass over the five before it.
  mixed["hooks"]["SessionStart"] = nlohmann::json::array(
      {"text", 7, {{"matcher", "x"}}, {{"hooks", "no"}},
       {{"hooks", {1, {{"type", "command"}}, {{"type", "command"}, {"command", "other"}}}}},
       {{"hooks", {{{"type", "command"}, {"command", command}}}}}});
  EXPECT_TRUE(hooks_installed(mixed, command));

  write_file(paths.claude_settings, settings_with(command, "node \"/old/home/zun-hook.mjs\"").dump());
  EXPECT_FALSE(inspect().claude_hooks);
  write_file(paths.claude_settings, settings_with(command, command).dump());
  EXPECT_TRUE(inspect().claude_hooks);
  EXPECT_FALSE(inspect().ready);  // hooks do not make it ready
}

TEST(HealthJson, MembersComeOutInTheirFixedOrder) {
  // The values need not agree, as with ready true beside handler false: the conversion writes the
  // fields as they stand and derives nothing. Designated initialisers must follow the order in
  // which the members are declared.
  IntegrationHealth health{.ready = true,
                           .claude_skill = true,
                           .codex_skill = false,
                           .claude_hooks = true,
                           .handler = false,
                           .key_prefix = "zun_live_abcd",
                           .key_source = KeySource::Environment,
                           .env_key_shadows_config = true,
                           .artifact_version = 3,
                           .bundled_artifact_version = 1,
                           .artifacts_newer_than_bundled = true,
                           .artifacts_restored_from_bundle = false};
  // ordered_json keeps insertion order, while plain nlohmann::json sorts the names and would put
  // artifactVersion first.
  EXPECT_EQ(nlohmann::ordered_json(health).dump(),
            R"({"ready":true,"claudeSkill":true,"codexSkill":false,"claudeHooks":true,"handler":false,)"
            R"("keyPrefix":"zun_live_abcd","keySource":"environment","envKeyShadowsConfig":true,)"
            R"("artifactVersion":3,"bundledArtifactVersion":1,"artifactsNewerThanBundled":true,)"
            R"("artifactsRestoredFromBundle":false})");
  health.key_prefix.reset();
  health.key_source = KeySource::None;
  const auto json = nlohmann::ordered_json(health);
  // An absent prefix is written as null, not left out; operator[] on a const json needs the name
  // to be present.
  EXPECT_TRUE(json["keyPrefix"].is_null());
  EXPECT_EQ(json["keySource"], "none");
  EXPECT_EQ(key_source_text(KeySource::Config), "config");
}

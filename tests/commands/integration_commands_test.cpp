/*
 * Runs the integration, key and repository commands through dispatch and checks their answers
 * together with the files they leave behind. A per-test fixture first points the environment at a
 * temporary home, then builds the paths and the context from it, and its helpers unpack the
 * outcome of a call. The repository tests extend that fixture with Git folders that are built once
 * and shared by the suite. Snapshots of the home folder taken before and after a call show whether
 * it changed anything. Separate table tests cover the command names, their traits and the
 * inherited key.
 */
#include "commands/integration_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "commands/commands.h"
#include "fixtures/machine_words.h"
#include "fixtures/git_repo.h"
#include "fixtures/temp_dir.h"
#include "integration/paths.h"

using namespace zun;
using namespace zun::commands;
using namespace zun::test;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Registered while statics are initialised, which is before the tests are run. GoogleTest owns the
// environment object and deletes it, so nothing here may do so.
const auto* const isolated_home = ::testing::AddGlobalTestEnvironment(new IsolatedHome);

// Returns the permission bits along with set-user-id, set-group-id and sticky. A path that cannot
// be examined gives 0, so a missing file fails a comparison with 0600.
unsigned mode_of(const fs::path& path) {
  // The struct keyword is needed, because the function named stat hides the type of the same name.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Every file below `top` with its bits and bytes.
std::map<std::string, std::pair<unsigned, std::string>> files_below(const fs::path& top) {
  // Keys are relative to the top and sorted by the map, so two snapshots compare equal whatever
  // order the folder is walked in.
  std::map<std::string, std::pair<unsigned, std::string>> files;
  // The directory iterator would throw on a missing folder; an absent one counts as holding no
  // files.
  if (!fs::exists(top)) return files;
  // Folders themselves are not recorded, so one that was created and left empty does not show in a
  // comparison.
  for (const auto& item : fs::recursive_directory_iterator(top))
    if (item.is_regular_file()) files[fs::relative(item.path(), top).string()] = {mode_of(item.path()), read_file(item.path())};
  return files;
}

// Turns an outcome into text for failure messages. Whatever is neither a success nor a failure is
// read as a rejection.
std::string describe(const Outcome& outcome) {
  if (auto* ok = std::get_if<Succeeded>(&outcome)) return "succeeded: " + ok->value.dump();
  if (auto* failed = std::get_if<Failed>(&outcome)) return "failed: " + failed->message;
  return "rejected: " + std::get<Rejected>(outcome).message;
}

// A home folder of its own per test, resolved the way the application resolves it.
class CommandTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, and the ones below depend on it: the
  // folder, then the variables that point into it, then the paths and the context that are made
  // from them.
  TempDir root{"zun-commands-"};
  fs::path home = root / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv xdg_env{"XDG_CONFIG_HOME", (root / "xdg").string()};
  // Starts each test with ZUN_KEY unset, so a key in the shell that runs the tests cannot change
  // the results. A test that needs one sets it in a scope of its own.
  ScopedEnv key_env{"ZUN_KEY", std::nullopt};
  integration::IntegrationPaths paths{home};
  supervisor::SupervisorState state;
  // Made from the state above, which therefore has to be declared first.
  Context context = default_context(state);

  // The variables name the home folder but do not create it.
  void SetUp() override { fs::create_directories(home); }

  Outcome run(std::string_view name, const json& args = json::object()) { return dispatch(name, args, context); }

  // Dumping and parsing again turns the ordered answer into plain json, so comparisons made
  // through this helper ignore member order. The test of that order calls run instead.
  json succeeded(std::string_view name, const json& args = json::object()) {
    auto outcome = run(name, args);
    auto* ok = std::get_if<Succeeded>(&outcome);
    // A fatal assertion cannot be used in a function that returns a value. The mismatch is
    // recorded, null is returned and the calling test goes on.
    EXPECT_NE(ok, nullptr) << name << " " << describe(outcome);
    return ok ? json::parse(ok->value.dump()) : json();
  }

  // The counterpart of succeeded for expected failures: it returns the message, or an empty string
  // after recording that the outcome was of another kind.
  std::string failed(std::string_view name, const json& args = json::object()) {
    auto outcome = run(name, args);
    auto* error = std::get_if<Failed>(&outcome);
    EXPECT_NE(error, nullptr) << name << " " << describe(outcome);
    return error ? error->message : std::string();
  }
};

}  // namespace

TEST(CommandTable, ListsTheCommandsInOrder) {
  // Vectors compare element by element, so moving a command fails this test just as adding or
  // removing one does.
  const std::vector<std::string_view> expected = {
      "repo_remote",          "install_agent_integration", "inspect_agent_integration", "read_agent_key",
      "remove_agent_key",     "start_zun_supervisor",      "inspect_zun_supervisor",    "recover_zun_supervisor",
      "list_zun_history",     "read_zun_history",          "read_agent_log",            "save_zun_answer",
      "withdraw_zun_answer",  "list_zun_answers",          "stop_zun_supervisor",       "inspect_zun_progress",
      "check_agent",          "list_kept_worktrees",       "remove_kept_worktree",
      "remove_kept_worktrees_without_work"};
  EXPECT_EQ(command_names(), expected);
}

TEST(CommandTable, SaysWhereEachCommandRuns) {
  const std::vector<std::string_view> beside = {"check_agent", "list_kept_worktrees", "remove_kept_worktree",
                                                "remove_kept_worktrees_without_work"};
  EXPECT_EQ(commands_run_beside_the_window(), beside);
  const std::vector<std::string_view> own = {"inspect_zun_supervisor", "stop_zun_supervisor", "inspect_zun_progress"};
  // Walks the table itself rather than the two lists, so a newly added command is checked too and
  // is expected to have neither trait until it is named above.
  for (const auto name : command_names()) {
    const auto traits = command_traits(name);
    ASSERT_TRUE(traits) << name;
    EXPECT_TRUE(traits->exposed_to_page) << name;
    // The expected value is membership in the list: true for check_agent, false for repo_remote.
    EXPECT_EQ(traits->runs_beside_the_window, std::ranges::find(beside, name) != beside.end()) << name;
    EXPECT_EQ(traits->own_supervisor_only, std::ranges::find(own, name) != own.end()) << name;
  }
  // An unknown name yields no traits at all instead of default ones.
  EXPECT_FALSE(command_traits("no_such_command"));
}

TEST(InheritedKey, OnlyASetValidNonEmptyValueCounts) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> expected;
  };
  // Unset, empty and invalid UTF-8 all count as no key; the bytes FF and FE never occur in valid
  // UTF-8. Blanks alone do count, since the value is taken exactly as it stands.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"zun_live_\xFF\xFE", std::nullopt},
      {"zun_live_abc", "zun_live_abc"},
      {"  zun_live_abc \n", "  zun_live_abc \n"},  // never trimmed
      {"   ", "   "},
  };
  for (const auto& c : cases) {
    ScopedEnv key("ZUN_KEY", c.value);
    EXPECT_EQ(inherited_key(), c.expected) << c.value.value_or("<unset>");
  }
}

// ---- repo_remote ---------------------------------------------------------------

class RepoRemote : public CommandTest {
 protected:
  // Held by pointer so the folder can be removed when the suite ends rather than when the program
  // exits.
  static inline std::unique_ptr<TempDir> repos_root;
  static inline GitRepos repos;

  // Runs once, before the first fixture object of the suite exists. The git calls here therefore
  // see the global test environment and not the HOME that CommandTest sets for each test.
  static void SetUpTestSuite() {
    repos_root = std::make_unique<TempDir>("zun-remote-");
    repos = GitRepos::create(repos_root->path());
    fs::create_directories(repos.checkout / "src" / "deep");

    // A checkout that has a remote, but under another name. The command must not fall back to it.
    const fs::path upstream_only = repos_root->path() / "upstream-only";
    fs::create_directories(upstream_only);
    git(upstream_only, {"init", "-q"});
    git(upstream_only, {"remote", "add", "upstream", repos.origin.string()});

    // The address is just stored in the configuration and nothing is fetched, so the test needs no
    // network.
    const fs::path ssh = repos_root->path() / "ssh";
    fs::create_directories(ssh);
    git(ssh, {"init", "-q"});
    git(ssh, {"remote", "add", "origin", "git@github.com:acme/tool.git"});

    const fs::path binary = repos_root->path() / "binary";
    fs::create_directories(binary);
    git(binary, {"init", "-q"});
    // The two bytes in the middle of the address are not valid UTF-8, so Git can store it but the
    // command cannot answer it as JSON text.
    git(binary, {"config", "remote.origin.url", "https://example.test/\xFF\xFE.git"});

    fs::create_directories(repos_root->path() / "plain");
    // An existing path that is not a folder; it gets the same message as a missing one.
    write_file(repos_root->path() / "a-file", "not a folder");
  }
  static void TearDownTestSuite() { repos_root.reset(); }
};

TEST_F(RepoRemote, AnswersTheOriginUrlOrSaysWhatIsWrong) {
  const fs::path base = repos_root->path();
  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> url;  // nullopt: a failure with `error`
    std::string error;
  };
  // The subfolder case shows that a path below the top of a checkout is enough. A file, a missing
  // path and an empty path share one message, while a plain folder and a checkout without origin
  // share another.
  const Case cases[] = {
      {"checkout", repos.checkout, repos.origin.string(), ""},
      {"subfolder", repos.checkout / "src" / "deep", repos.origin.string(), ""},
      {"ssh form", base / "ssh", "git@github.com:acme/tool.git", ""},
      {"a file", base / "a-file", std::nullopt, "That checkout folder no longer exists."},
      {"missing", base / "gone", std::nullopt, "That checkout folder no longer exists."},
      {"empty path", "", std::nullopt, "That checkout folder no longer exists."},
      {"plain folder", base / "plain", std::nullopt, "That folder is not a Git checkout with an origin remote."},
      {"remote not named origin", base / "upstream-only", std::nullopt,
       "That folder is not a Git checkout with an origin remote."},
      {"not UTF-8", base / "binary", std::nullopt, "The checkout's origin remote is not valid text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.url) {
      EXPECT_EQ(succeeded("repo_remote", {{"path", c.path.string()}}), *c.url);  // no trailing newline
    } else {
      EXPECT_EQ(failed("repo_remote", {{"path", c.path.string()}}), c.error);
    }
  }
}

TEST_F(RepoRemote, GitMissingFromTheSearchPath) {
  TempDir empty_bin("zun-no-git-");
  // The search path leads to an empty folder, so git cannot be found. The checkout itself is a
  // good one, which leaves that as the reason for the failure.
  ScopedEnv path("PATH", empty_bin.path().string());
  EXPECT_EQ(failed("repo_remote", {{"path", repos.checkout.string()}}), test::on_this_machine("Git is not available on this Mac."));
}

TEST_F(RepoRemote, ArgumentsThatAreMissingOrNotTextAreRejected) {
  // An absent path, a number, null and a misnamed member are all errors of argument shape, so they
  // are Rejected and not Failed.
  for (const json& args : {json::object(), json{{"path", 5}}, json{{"path", nullptr}}, json{{"folder", "/tmp"}}}) {
    EXPECT_TRUE(std::holds_alternative<Rejected>(run("repo_remote", args))) << args;
  }
}

// ---- read_agent_key ----------------------------------------------------------------

TEST_F(CommandTest, ReadAgentKeyPrefersTheEnvironmentAndFallsBackToTheConfig) {
  struct Case {
    const char* name;
    std::optional<std::string> config;
    std::optional<std::string> environment;
    json expected;
  };
  // A key that is set, not empty and valid UTF-8 in the environment wins, and then even a config
  // file with the wrong shape does no harm. The lone byte C3 starts a UTF-8 sequence that never
  // ends, so that case falls back to the config. A config key that is empty or a number answers
  // null, not an error.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, nullptr},
      {"config", R"({"key": "zun_live_config"})", std::nullopt, "zun_live_config"},
      {"config empty key", R"({"key": ""})", std::nullopt, nullptr},
      {"config number key", R"({"key": 42})", std::nullopt, nullptr},
      {"empty environment", R"({"key": "zun_live_config"})", "", "zun_live_config"},
      {"environment with spaces", R"({"key": "zun_live_config"})", " zun_live_env ", " zun_live_env "},
      {"environment not UTF-8", R"({"key": "zun_live_config"})", "zun_live_\xC3", "zun_live_config"},
      {"environment only", std::nullopt, "zun_live_env", "zun_live_env"},
      {"environment beats an unreadable config", "[]", "zun_live_env", "zun_live_env"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before wrote; otherwise a case without a config would still find one.
    fs::remove_all(home / ".config");
    if (c.config) write_file(paths.config, *c.config);
    ScopedEnv key("ZUN_KEY", c.environment);
    EXPECT_EQ(succeeded("read_agent_key"), c.expected);
  }
  // The variable set inside the loop is gone by now and ZUN_KEY is unset again, so the config has
  // to be read and its wrong shape is reported.
  write_file(paths.config, "[]");
  EXPECT_EQ(failed("read_agent_key"), paths.config.string() + " must contain a JSON object.");
}

// ---- install / inspect / remove ------------------------------------------------------

TEST_F(CommandTest, InstallAnswersTheHealthReportInItsMemberOrder) {
  // Uses run and not succeeded, because succeeded would lose the member order checked here.
  auto outcome = run("install_agent_integration", {{"key", "zun_live_0123456789abcdef"}});
  ASSERT_TRUE(std::holds_alternative<Succeeded>(outcome)) << describe(outcome);
  const auto& health = std::get<Succeeded>(outcome).value;
  std::vector<std::string> members;
  for (const auto& [name, value] : health.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"ready", "claudeSkill", "codexSkill", "claudeHooks", "handler",
                                               "keyPrefix", "keySource", "envKeyShadowsConfig", "artifactVersion",
                                               "bundledArtifactVersion", "artifactsNewerThanBundled",
                                               "artifactsRestoredFromBundle"}));
  EXPECT_EQ(health["ready"], true);
  // The prefix is the first 13 characters: the 9 of zun_live_ and 4 more.
  EXPECT_EQ(health["keyPrefix"], "zun_live_0123");
  EXPECT_EQ(health["keySource"], "config");
  // The file holds the key, so nobody but its owner may read or write it.
  EXPECT_EQ(mode_of(paths.config), 0600u);
  // The exact bytes count: two spaces of indentation and a final line feed.
  EXPECT_EQ(read_file(paths.config), "{\n  \"key\": \"zun_live_0123456789abcdef\"\n}\n");

  // Inspection answers the same report and changes nothing.
  const auto before = files_below(home);
  EXPECT_EQ(succeeded("inspect_agent_integration"), json::parse(health.dump()));
  EXPECT_EQ(files_below(home), before);
}

TEST_F(CommandTest, InstallWithoutKeyMemberIsInstallWithKeyNull) {
  const json without = succeeded("install_agent_integration", json::object());
  const auto files_without = files_below(home);
  // The second install must also start from an empty home, or it would just find the files of the
  // first and prove little.
  fs::remove_all(home);
  fs::create_directories(home);
  const json with_null = succeeded("install_agent_integration", {{"key", nullptr}});
  EXPECT_EQ(with_null, without);
  EXPECT_EQ(files_below(home), files_without);
  EXPECT_EQ(without["keySource"], "none");
  EXPECT_EQ(without["claudeHooks"], true);
  // Without a key the hooks are installed all the same, but no config file is created.
  EXPECT_FALSE(fs::exists(paths.config));
  // A null argument object is no arguments at all.
  EXPECT_EQ(succeeded("install_agent_integration", nullptr), without);
}

TEST_F(CommandTest, InstallRefusesBadKeysWithoutTouchingAnything) {
  // None of these values is a string or null, so each is refused while the arguments are read.
  for (const json& args : {json{{"key", 42}}, json{{"key", json::array()}}, json{{"key", true}}}) {
    auto outcome = run("install_agent_integration", args);
    ASSERT_TRUE(std::holds_alternative<Rejected>(outcome)) << describe(outcome);
    EXPECT_NE(std::get<Rejected>(outcome).message.find("key"), std::string::npos);
  }
  EXPECT_TRUE(std::holds_alternative<Rejected>(run("install_agent_integration", json::array())));
  // This one has the right type but the wrong prefix, so it passes the argument check and comes
  // back as Failed.
  EXPECT_EQ(failed("install_agent_integration", {{"key", "sk_live_0123456789"}}), "The zun.velto key is not valid.");
  EXPECT_TRUE(files_below(home).empty());
}

TEST_F(CommandTest, RemoveKeyClearsTheConfigKeyButNotTheEnvironmentOne) {
  succeeded("install_agent_integration", {{"key", "zun_live_config"}});
  const json removed = succeeded("remove_agent_key");
  EXPECT_EQ(removed["keySource"], "none");
  EXPECT_EQ(removed["keyPrefix"], nullptr);
  EXPECT_EQ(removed["ready"], false);
  // The file stays in place as an empty object; it is not deleted.
  EXPECT_EQ(read_file(paths.config), "{}\n");
  EXPECT_EQ(succeeded("read_agent_key"), nullptr);

  // Only ZUN_KEY provides a key: the config file loses nothing.
  const std::string config = R"({"api": "https://api.example.test"})";
  // This config has no key and is written on one line, so rewriting it in the indented form would
  // change its bytes.
  write_file(paths.config, config);
  // Deliberately not the 0600 an install leaves, so the mode would give away a file that was
  // written again.
  fs::permissions(paths.config, static_cast<fs::perms>(0644));
  ScopedEnv key("ZUN_KEY", "zun_live_environment");
  const json still = succeeded("remove_agent_key");
  EXPECT_EQ(still["keySource"], "environment");
  EXPECT_EQ(still["keyPrefix"], "zun_live_envi");
  // The environment key is enough to be ready, although the config holds none.
  EXPECT_EQ(still["ready"], true);
  EXPECT_EQ(read_file(paths.config), config);
  EXPECT_EQ(mode_of(paths.config), 0644u);
  EXPECT_EQ(succeeded("read_agent_key"), "zun_live_environment");
}

TEST_F(CommandTest, EnvironmentKeyShadowingShowsInInspection) {
  succeeded("install_agent_integration", {{"key", "zun_live_config"}});
  // Differs from the installed key, so the config key is present but not the one in use.
  ScopedEnv key("ZUN_KEY", "zun_live_other");
  const json health = succeeded("inspect_agent_integration");
  EXPECT_EQ(health["keySource"], "environment");
  EXPECT_EQ(health["envKeyShadowsConfig"], true);
}

TEST_F(CommandTest, FileProblemsReachTheFrontEndAsTheirMessages) {
  write_file(paths.claude_settings, "{ not json");
  EXPECT_EQ(failed("inspect_agent_integration"), paths.claude_settings.string() + " is not valid JSON.");
  EXPECT_EQ(failed("install_agent_integration"), paths.claude_settings.string() + " is not valid JSON.");
  // Both commands fail on the broken settings, and the install must not replace them with a file
  // of its own.
  EXPECT_EQ(read_file(paths.claude_settings), "{ not json");
}

TEST_F(CommandTest, NoHomeFolderFailsTheKeyAndIntegrationCommandsBeforeAnyFileIsRead) {
  // The HOME of this test holds files that would fail differently if they were read.
  write_file(paths.claude_settings, "{ not json");
  // Read as a config this would fail with the message that it must contain a JSON object, so the
  // home folder message shows it was not opened.
  write_file(paths.config, "[]");
  const auto before = files_below(home);
  int resolved = 0;
  Context homeless{state,
                   [&]() -> Result<fs::path> {
                     // Counts the lookups, so the test can tell a command that asked for the home
                     // folder from one that stopped earlier.
                     ++resolved;
                     return fail("Could not locate your home folder.");
                   },
                   context.data_folder};
  for (const char* name : {"read_agent_key", "remove_agent_key", "inspect_agent_integration",
                           "install_agent_integration"}) {
    auto outcome = dispatch(name, json::object(), homeless);
    ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << name << " " << describe(outcome);
    EXPECT_EQ(std::get<Failed>(outcome).message, "Could not locate your home folder.") << name;
  }
  // Four commands, one lookup each.
  EXPECT_EQ(resolved, 4);
  auto with_key = dispatch("install_agent_integration", {{"key", "zun_live_k"}}, homeless);
  EXPECT_EQ(describe(with_key), "failed: Could not locate your home folder.");
  EXPECT_EQ(files_below(home), before);

  // Arguments are read first: a bad one is rejected without asking for the home folder.
  auto rejected = dispatch("install_agent_integration", {{"key", 7}}, homeless);
  EXPECT_TRUE(std::holds_alternative<Rejected>(rejected)) << describe(rejected);
  // The install with a proper key was the fifth lookup. The one with a number as its key added
  // none.
  EXPECT_EQ(resolved, 5);
}

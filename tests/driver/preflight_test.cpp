// Agent discovery and preflight with fake agent programs in temporary folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/machine_words.h"
#include "fixtures/fake_agent.h"
#include "fixtures/git_repo.h"
#include "fixtures/temp_dir.h"
#include "driver/agent_readiness.h"
#include "driver/preflight.h"
#include "driver/local_work.h"
#include "support/text.h"

namespace zun::supervisor {
namespace {
using namespace zun::driver;

namespace fs = std::filesystem;
using test::TempDir;
using test::write_script;

// Splits with the program's own split_path_list and keeps each entry's native spelling, so the
// tests see the entries the way the lookup does.
std::vector<std::string> entries_of(const std::string& search_path) {
  std::vector<std::string> out;
  for (const auto& entry : split_path_list(search_path)) out.push_back(entry.native());
  return out;
}

// ---- Search path ---------------------------------------------------------

TEST(AgentSearchPath, AppendsUsualToolFoldersAfterTheInheritedPath) {
  // The order is the rule here: inherited entries first, then seven folders under HOME, then the
  // two shared ones. Programs on the user's own PATH thus win over the added folders.
  EXPECT_EQ(entries_of(agent_search_path("/usr/bin:/bin", "/Users/a")),
            (std::vector<std::string>{"/usr/bin", "/bin", "/Users/a/.local/bin", "/Users/a/.npm-global/bin",
                                      "/Users/a/.volta/bin", "/Users/a/.bun/bin", "/Users/a/.cargo/bin",
                                      "/Users/a/.asdf/shims", "/Users/a/.local/share/mise/shims",
                                      "/opt/homebrew/bin", "/usr/local/bin"}));
}

TEST(AgentSearchPath, EdgeCases) {
  // The expected value is the joined text and not a list, so empty entries and odd slashes are
  // compared exactly as written.
  struct Case {
    const char* name;
    std::optional<std::string> path;
    std::optional<std::string> home;
    std::string expected;
  };
  // An added folder is left out when an equal entry exists, and the existing spelling stays:
  // "/usr/local//bin" is not rewritten. An unset PATH behaves as one empty entry, hence the
  // leading colon. A home of "/Users/a:b" would give entries that break apart at the colon, so
  // nothing at all is added, not even the shared folders.
  const Case cases[] = {
      {"no HOME", "/usr/bin:/bin", std::nullopt, "/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin"},
      {"entry already on PATH keeps its place", "/usr/local/bin:/usr/bin", std::nullopt,
       "/usr/local/bin:/usr/bin:/opt/homebrew/bin"},
      {"trailing slash counts as equal", "/opt/homebrew/bin/:/usr/local//bin", std::nullopt,
       "/opt/homebrew/bin/:/usr/local//bin"},
      {"home folder already on PATH", "/h/.cargo/bin:/usr/bin", "/h",
       "/h/.cargo/bin:/usr/bin:/h/.local/bin:/h/.npm-global/bin:/h/.volta/bin:/h/.bun/bin:/h/.asdf/shims:"
       "/h/.local/share/mise/shims:/opt/homebrew/bin:/usr/local/bin"},
      {"unset PATH", std::nullopt, std::nullopt, ":/opt/homebrew/bin:/usr/local/bin"},
      {"empty entries kept as they are", "/a::/b", std::nullopt, "/a::/b:/opt/homebrew/bin:/usr/local/bin"},
      {"an entry with a colon cannot be joined: PATH unchanged", "/usr/bin", "/Users/a:b", "/usr/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_search_path(c.path, c.home), c.expected) << c.name;
}

TEST(AgentSearchPath, AddsNvmVersionsGreatestFirstAndSkipsOtherEntries) {
  TempDir home;
  const fs::path node = home / ".nvm/versions/node";
  for (const char* name : {"v8.9.4", "v18.19.0", "v20.11.1", "v20.11.1-rc.1", "lts"})
    fs::create_directories(node / name);
  // Were this file accepted, 99 would put it at the head of the list, where the check below would
  // show it.
  test::write_file(node / "v99.0.0", "a file, not a folder");
  fs::create_directory_symlink(node / "v8.9.4", node / "v9.0.0");  // a link to a folder counts
  // Entries that cannot be examined are skipped one by one.
  fs::create_directory_symlink(node / "missing", node / "v30.0.0");
  // This link points to itself and the next one to a path through itself, so resolving them ends
  // in an error and not in a plain missing target. Their numbers are above 20, so a wrongly
  // accepted one would come first, and an error that stopped the scan would lose the valid
  // versions.
  fs::create_directory_symlink(node / "v31.0.0", node / "v31.0.0");
  fs::create_directory_symlink(node / "v32.0.0/x", node / "v32.0.0");

  const std::string h = home.path().native();
  const auto entries = entries_of(agent_search_path("/usr/bin", h));
  // Before the nvm folders come the one inherited entry and the seven under HOME, so they start at
  // index 8; the last two entries are the shared folders. Adding a tool folder to the search path
  // changes these offsets.
  const std::vector<std::string> nvm(entries.begin() + 8, entries.end() - 2);
  // The release comes before its own pre-release because it is the greater version. The link
  // appears under its own name, v9.0.0, and not under its target's, and "lts" is left out although
  // it is a folder.
  EXPECT_EQ(nvm, (std::vector<std::string>{node / "v20.11.1/bin", node / "v20.11.1-rc.1/bin", node / "v18.19.0/bin",
                                           node / "v9.0.0/bin", node / "v8.9.4/bin"}));
  EXPECT_EQ(entries.front(), "/usr/bin");
  EXPECT_EQ(entries.back(), "/usr/local/bin");
}

TEST(AgentSearchPath, MissingNvmFolderIsSkipped) {
  TempDir home;
  // A missing folder gives an empty list and no error, since many users have no nvm.
  EXPECT_EQ(nvm_bin_folders(home / ".nvm/versions/node"), std::vector<fs::path>{});
  // One inherited entry, seven under HOME and two shared ones make 10, so no nvm entry was added.
  EXPECT_EQ(entries_of(agent_search_path("/usr/bin", home.path().native())).size(), 10u);
}

TEST(PushUnique, ComparesPathsByComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The comparison works on the text alone. Repeated slashes, a trailing slash and a dot in the
  // middle make no difference, but a leading "./" does. A ".." is not resolved, because with links
  // "/usr/lib/../bin" may be a different folder from "/usr/bin".
  const Case cases[] = {
      {"/usr/bin", "/usr/bin/", true}, {"/usr/bin", "/usr//bin", true}, {"/usr/bin", "/usr/./bin", true},
      {"/usr/bin", "usr/bin", false},  {"/usr/bin", "/usr/bin2", false}, {"a", "./a", false},
      {"", "", true},                  {"/", "//", true},                 {"/usr/bin", "/usr/lib/../bin", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    std::vector<fs::path> list{c.a};
    push_unique(list, c.b);
    // The list starts with one path, so it must stay at 1 when the second is equal and grow to 2
    // when it is not.
    EXPECT_EQ(list.size(), c.equal ? 1u : 2u) << c.a << " vs " << c.b;
  }
}

// ---- nvm version keys ------------------------------------------------------

PrereleaseIdentifier num(std::uint64_t n) { return {n}; }
// Builds the text form of an identifier, as num above builds the numeric one. The two kinds
// compare differently, so an expected key has to say which it means.
PrereleaseIdentifier txt(const char* t) { return {std::string(t)}; }

TEST(NvmVersionKey, ParsesFolderNames) {
  struct Case {
    const char* folder;
    // The values are the three version numbers, whether it is a release, the pre-release
    // identifiers, and the folder name that settles ties.
    NvmVersionKey expected;
  };
  // Parsing does not fail; a part that is missing or unreadable counts as 0, so "vx.2" gives 0, 2,
  // 0, and a fourth part is ignored. 18446744073709551616 is one more than 64 bits can hold: as a
  // version part it becomes 0, as a pre-release identifier it stays text. The first dash alone
  // marks a pre-release, even with nothing after it, and empty identifiers are dropped, so
  // "a..b-c" gives "a" and "b-c".
  const Case cases[] = {
      {"/h/.nvm/versions/node/v20.11.1", {20, 11, 1, true, {}, "v20.11.1"}},
      {"v1.0.0-rc.10", {1, 0, 0, false, {txt("rc"), num(10)}, "v1.0.0-rc.10"}},
      {"v1.0.0-1", {1, 0, 0, false, {num(1)}, "v1.0.0-1"}},
      {"v+1.+2.3", {1, 2, 3, true, {}, "v+1.+2.3"}},
      {"vx.2", {0, 2, 0, true, {}, "vx.2"}},
      {"v4", {4, 0, 0, true, {}, "v4"}},
      {"v1.2.3.4", {1, 2, 3, true, {}, "v1.2.3.4"}},
      {"v1.0.0-", {1, 0, 0, false, {}, "v1.0.0-"}},
      {"v1.0.0-a..b-c", {1, 0, 0, false, {txt("a"), txt("b-c")}, "v1.0.0-a..b-c"}},
      {"v18446744073709551616.1", {0, 1, 0, true, {}, "v18446744073709551616.1"}},
      {"v1.0.0-18446744073709551616", {1, 0, 0, false, {txt("18446744073709551616")}, "v1.0.0-18446744073709551616"}},
      {"12.0.0", {12, 0, 0, true, {}, "12.0.0"}},
      {"/h/node/v2.0.0/", {2, 0, 0, true, {}, "v2.0.0"}},
      {"v1.0.0-+7", {1, 0, 0, false, {num(7)}, "v1.0.0-+7"}},
  };
  for (const auto& c : cases) EXPECT_EQ(nvm_version_key(c.folder), c.expected) << c.folder;
  // The byte 0xff cannot occur in UTF-8, so the name is left empty instead of carrying broken
  // text.
  EXPECT_EQ(nvm_version_key(fs::path("/h/v1.0.0\xff")).name, "");
}

// The numbers are compared first, then release against pre-release, then the identifiers one by
// one, and last the folder names. By bytes, "Beta" comes before "alpha" because capitals have
// lower codes. The names keep "v01.0.0" and "v1.0.0" apart, so that two folders of equal version
// still have a fixed order.
TEST(NvmVersionKey, OrdersLikeVersions) {
  // Each pair: the first is smaller than the second.
  const std::pair<const char*, const char*> ordered[] = {
      {"v1.0.0-rc.2", "v1.0.0-rc.10"},     // numbers by value
      {"v1.0.0-1", "v1.0.0-alpha"},        // a number before any text
      {"v1.0.0-alpha", "v1.0.0"},          // a release after its pre-releases
      {"v1.0.0-1", "v1.0.0"},
      {"v1.0.0-rc", "v1.0.0-rc.1"},        // a prefix is smaller
      {"v1.0.0-Beta", "v1.0.0-alpha"},     // texts byte by byte
      {"v8.9.4", "v18.19.0"},
      {"v20.11.1-rc.1", "v20.11.1"},
      {"v01.0.0", "v1.0.0"},               // equal versions: the names decide
      {"v1.9.9", "v1.10.0"},
  };
  for (const auto& [small, large] : ordered)
    EXPECT_LT(nvm_version_key(small), nvm_version_key(large)) << small << " < " << large;
}

// ---- Program lookup and pinning --------------------------------------------

TEST(FindProgram, TakesTheFirstExecutableRegularFile) {
  TempDir dir;
  write_script(dir / "plain/claude", "exit 0\n", 0644);  // no execute bit: skipped
  fs::create_directories(dir / "folder/claude");         // a folder: skipped
  write_script(dir / "group/claude", "exit 0\n", 0610);  // the group's execute bit is enough
  write_script(dir / "later/claude", "exit 0\n", 0755);
  // The unusable candidates come first, so the result shows that each is passed over and the
  // search goes on. The folder "later" holds a valid program too, but the search must stop before
  // it.
  const std::string search = (dir / "missing").native() + ":" + (dir / "plain").native() + ":" +
                             (dir / "folder").native() + ":" + (dir / "group").native() + ":" +
                             (dir / "later").native();
  EXPECT_EQ(find_program(search, "claude", std::nullopt), dir / "group/claude");
  // When the only file of that name cannot be executed, the answer is nothing, the same as for a
  // name that is not there.
  EXPECT_EQ(find_program((dir / "plain").native(), "claude", std::nullopt), std::nullopt);
  EXPECT_EQ(find_program(search, "codex", std::nullopt), std::nullopt);
}

TEST(FindProgram, FollowsLinksAndMakesRelativeFindsAbsolute) {
  TempDir dir;
  write_script(dir / "real/codex", "exit 0\n");
  fs::create_directories(dir / "linked");
  fs::create_symlink(dir / "real/codex", dir / "linked/codex");
  // The path of the link is returned, not that of its target. This matters because the folder of
  // the found program is what preflight puts first on PATH.
  EXPECT_EQ(find_program((dir / "linked").native(), "codex", std::nullopt), dir / "linked/codex");

  // A relative entry is looked up from this process's folder and made absolute
  // against the given current folder.
  const fs::path cwd = fs::current_path();
  const fs::path relative = fs::relative(dir / "real", cwd);
  // The given folder is only joined in front and need not be where the lookup took place: no codex
  // exists under /somewhere, yet the path is returned. Without a given folder the find stays
  // relative, as the next line shows.
  EXPECT_EQ(find_program(relative.native(), "codex", fs::path("/somewhere")), fs::path("/somewhere") / relative / "codex");
  EXPECT_EQ(find_program(relative.native(), "codex", std::nullopt), relative / "codex");
}

TEST(PinProgramDirectory, PutsTheProgramFolderFirstOnce) {
  // Both later mentions of the folder go, including the one with a trailing slash, and the other
  // entries keep their order.
  EXPECT_EQ(pin_program_directory("/opt/homebrew/bin", "/usr/bin:/opt/homebrew/bin:/bin:/opt/homebrew/bin/"),
            "/opt/homebrew/bin:/usr/bin:/bin");
  EXPECT_EQ(pin_program_directory("/x", "/usr/bin"), "/x:/usr/bin");
  EXPECT_EQ(pin_program_directory("/x:y", "/usr/bin"), "/usr/bin");  // cannot be joined
}

TEST(WithPath, ReplacesOrAddsPath) {
  // The first PATH entry is replaced where it stands and a second one is dropped, so the child
  // cannot pick up the old value from a duplicate.
  EXPECT_EQ(with_path({"A=1", "PATH=/old", "B=2", "PATH=/dup"}, "/new"),
            (std::vector<std::string>{"A=1", "PATH=/new", "B=2"}));
  // The name must match up to the equals sign, so PATHX is left alone; with no PATH present, the
  // new one goes at the end.
  EXPECT_EQ(with_path({"A=1", "PATHX=1"}, "/new"), (std::vector<std::string>{"A=1", "PATHX=1", "PATH=/new"}));
}

// ---- Whole preflight with fake programs ------------------------------------

class Preflight : public ::testing::Test {
 protected:
  // The folder of the real git, so a PATH can offer git without anything else of ours.
  static fs::path git_folder() {
    auto git = find_program(std::getenv("PATH") ? std::getenv("PATH") : "", "git", std::nullopt);
    EXPECT_TRUE(git.has_value());
    return git->parent_path();
  }

  // A fake agent that records each call's arguments and PATH under `log`.
  fs::path fake_agent(const fs::path& folder, const std::string& name, const std::string& help, int help_status,
                      int auth_status) {
    // The log lies beside the program and is appended to, so it shows the calls in the order they
    // were made. A log that does not exist proves the agent was not run at all.
    const fs::path log = folder / (name + ".log");
    // Each call adds one line of the form "arguments|PATH". The first argument picks the answer:
    // "--help" or "exec" prints the help, "auth" or "login" gives the sign-in status. Any other
    // call ends with 99, so an unexpected command does not pass as a success.
    return write_script(folder / name,
                        "printf '%s|%s\\n' \"$*\" \"$PATH\" >> " + test::sh_quote(log.native()) +
                            "\n"
                            "case \"$1\" in\n"
                            "  --help|exec) printf '%s' " + test::sh_quote(help) + "; exit " +
                            std::to_string(help_status) +
                            ";;\n"
                            "  auth|login) echo 'signed in?' >&2; exit " + std::to_string(auth_status) +
                            ";;\n"
                            "esac\n"
                            "exit 99\n");
  }

  // The lookup uses env.path, while the PATH in the environment list is deliberately useless. If a
  // child saw "/ignored", the replacement with the pinned path would have failed. The home folder
  // is under root, so the user's own tools there are not found.
  PreflightEnvironment env_with_path(const std::string& path) {
    PreflightEnvironment env;
    env.path = path;
    env.home = (root / "home").native();
    env.environment = {"PATH=/ignored", "ZUN_MARKER=kept"};
    env.current_folder = fs::current_path();
    return env;
  }

  TempDir root;
  // Built from root, so it must be declared after it: members are initialised in the order of
  // their declaration.
  const fs::path bin = root / "bin";
};

TEST_F(Preflight, FindsSignedInClaudeAndPinsItsFolder) {
  fake_agent(bin, "claude", test::full_help_text("claude"), 0, 0);
  // The agent's folder is in the middle on purpose; it has to move to the front for pinning to
  // show.
  const std::string path = "/usr/bin:" + bin.native() + ":" + git_folder().native();
  auto command = preflight_with("claude", env_with_path(path));
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->program, bin / "claude");
  const auto entries = entries_of(command->path);
  EXPECT_EQ(entries.front(), bin.native());
  // The folder must be moved and not copied, so it may appear just once.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), bin.native()), 1);
  EXPECT_EQ(entries[1], "/usr/bin");

  // Help then sign-in check, each with PATH replaced by the pinned path.
  EXPECT_EQ(test::read_file(bin / "claude.log"),
            "--help|" + command->path + "\nauth status|" + command->path + "\n");
}

TEST_F(Preflight, AgentSeesOurEnvironmentWithOnlyPathReplaced) {
  write_script(bin / "claude",
               "case \"$1\" in --help) printf '%s' " + test::sh_quote(test::full_help_text("claude")) +
                   ";; auth) printf '%s|%s' \"$ZUN_MARKER\" \"$PATH\" > " +
                   test::sh_quote((root / "env.txt").native()) + ";; esac\n");
  auto command = preflight_with("claude", env_with_path(bin.native() + ":" + git_folder().native()));
  ASSERT_TRUE(command.has_value()) << command.error();
  // The script writes this file only in the sign-in call, so it shows what that child received:
  // the marker unchanged and the pinned PATH.
  EXPECT_EQ(test::read_file(root / "env.txt"), "kept|" + command->path);
}

TEST_F(Preflight, ReportsEachFailureWithItsMessage) {
  struct Case {
    const char* name;
    const char* agent;
    std::string help;
    int help_status;
    int auth_status;
    std::string expected;
  };
  // Help that lacks an option and help that ends with an error lead to the same "too old" text.
  // The first case offers two real options and still fails, so finding some of them is not enough.
  // Sign-in is looked at only after the help has passed, which is why those cases supply the full
  // text.
  const Case cases[] = {
      {"claude lacks an option", "claude", "--permission-mode --no-session-persistence", 0, 0,
       "Claude Code is too old for the fixed ZUN safety profile. Update it and try again."},
      {"claude help fails", "claude", test::full_help_text("claude"), 1, 0,
       "Claude Code is too old for the fixed ZUN safety profile. Update it and try again."},
      {"claude not signed in", "claude", test::full_help_text("claude"), 0, 1,
       "Claude Code is not signed in. Open it once, sign in, then try ZUN again."},
      {"codex lacks --approve-for-me", "codex", "--output-last-message", 0, 0,
       "Codex is too old for the fixed ZUN safety profile. Update it and try again."},
      {"codex not signed in", "codex", test::full_help_text("codex"), 0, 2,
       "Codex is not signed in. Open it once, sign in, then try ZUN again."},
      {"options are matched case-sensitively", "codex", "--APPROVE-FOR-ME --output-last-message", 0, 0,
       "Codex is too old for the fixed ZUN safety profile. Update it and try again."},
  };
  for (const auto& c : cases) {
    // Each case gets a new folder, so a program from an earlier case cannot be found instead.
    TempDir dir;
    const std::string program = std::string(c.agent) == "claude" ? "claude" : "codex";
    fake_agent(dir.path(), program, c.help, c.help_status, c.auth_status);
    auto result = preflight_with(c.agent, env_with_path(dir.path().native() + ":" + git_folder().native()));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

TEST_F(Preflight, CodexUsesItsOwnHelpAndSignInCommands) {
  fake_agent(bin, "codex", test::full_help_text("codex"), 0, 0);
  auto command = preflight_with("codex", env_with_path(bin.native() + ":" + git_folder().native()));
  ASSERT_TRUE(command.has_value()) << command.error();
  // Codex is asked through "exec --help" and "login status", where Claude gets "--help" and "auth
  // status"; the order of help before sign-in is the same.
  EXPECT_EQ(test::read_file(bin / "codex.log"),
            "exec --help|" + command->path + "\nlogin status|" + command->path + "\n");
}

TEST_F(Preflight, AnyAgentTextButClaudeSelectsCodex) {
  fake_agent(bin, "claude", test::full_help_text("claude"), 0, 0);
  fake_agent(bin, "codex", test::full_help_text("codex"), 0, 0);
  // Both programs are installed, so the choice comes from the text alone. The match is exact: a
  // capital letter, a leading space or an empty text all select Codex.
  for (const char* agent : {"Claude", "codex", " claude", ""}) {
    auto command = preflight_with(agent, env_with_path(bin.native() + ":" + git_folder().native()));
    ASSERT_TRUE(command.has_value()) << agent;
    EXPECT_EQ(command->program, bin / "codex") << agent;
  }
}

TEST_F(Preflight, MissingOrNonExecutableAgentIsNotInstalled) {
  // The file exists but has no execute bit, which is reported just like a missing program. Below,
  // codex has no file in this folder at all.
  write_script(bin / "claude", "exit 0\n", 0644);
  auto result = preflight_with("claude", env_with_path(bin.native() + ":" + git_folder().native()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Claude Code is not installed or is not on the app's PATH.");

  result = preflight_with("codex", env_with_path(bin.native() + ":" + git_folder().native()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Codex is not installed or is not on the app's PATH.");
}

TEST_F(Preflight, FindsAgentInHomeToolFolders) {
  fake_agent(root / "home/.local/bin", "claude", test::full_help_text("claude"), 0, 0);
  // PATH offers git alone, so the agent has to come from the folders added under HOME.
  auto command = preflight_with("claude", env_with_path(git_folder().native()));
  ASSERT_TRUE(command.has_value()) << command.error();
  EXPECT_EQ(command->program, root / "home/.local/bin/claude");
  // The home folder was added behind git's folder and must now stand before it. The closing colon
  // makes the comparison end at a whole entry, so a longer folder name cannot match.
  EXPECT_TRUE(command->path.starts_with((root / "home/.local/bin").native() + ":" + git_folder().native() + ":"));
}

TEST_F(Preflight, AnAgentThatCannotRunIsNotCalledTooOld) {
  struct Case {
    const char* name;
    const char* agent;
    std::string script;  // the agent program; its first line is its interpreter
    std::string expected;
    // True means the program ran and only its answer was not good enough, false that it could not
    // be run; the message alone would leave callers to compare texts.
    bool runnable;
    std::optional<std::string> detail;
  };
  const std::string sh = "#!/bin/sh\n";
  // Status 126 or 127, a signal, or env's own message with another status count as not runnable;
  // other failures of the help mean "too old". The message takes the first line that is not blank,
  // trimmed, while detail keeps the whole trimmed error output. In the 126 case the message ends
  // at "denied", but detail still has the two spaces after it and the line "more". Without error
  // output, detail is empty and the status or signal is named instead.
  const Case cases[] = {
      {"missing interpreter", "claude", "#!/nonexistent/node\n",
       "Claude Code could not be run: No such file or directory", false, std::nullopt},
      {"env without node", "claude",
       sh + "echo \"env: 'node': No such file or directory\" >&2\nexit 127\n",
       "Claude Code could not be run: env: 'node': No such file or directory", false,
       "env: 'node': No such file or directory"},
      {"env's message with another status", "codex",
       sh + "echo \"/usr/bin/env: 'node': No such file or directory\" >&2\nexit 1\n",
       "Codex could not be run: /usr/bin/env: 'node': No such file or directory", false,
       "/usr/bin/env: 'node': No such file or directory"},
      {"exit 127 without a word", "codex", sh + "exit 127\n", "Codex could not be run: exit status 127", false,
       std::nullopt},
      {"exit 126 names its first line", "claude", sh + "printf '\\n  cannot execute: Permission denied  \\nmore\\n' >&2\nexit 126\n",
       "Claude Code could not be run: cannot execute: Permission denied", false,
       "cannot execute: Permission denied  \nmore"},
      {"killed by a signal", "claude", sh + "kill -9 $$\n", "Claude Code could not be run: ended by signal 9", false,
       std::nullopt},
      {"help without the options", "claude", sh + "echo 'Usage: claude [options]'\nexit 0\n",
       "Claude Code is too old for the fixed ZUN safety profile. Update it and try again.", true, std::nullopt},
      {"help failing with a message", "codex", sh + "echo 'unknown command exec' >&2\nexit 2\n",
       "Codex is too old for the fixed ZUN safety profile. Update it and try again.", true, "unknown command exec"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The script brings its own interpreter line, so it is written as a plain file and made
    // executable in a second step.
    test::write_file(dir / c.agent, c.script);
    fs::permissions(dir / c.agent, fs::perms(0755));
    const PreflightEnvironment env = env_with_path(dir.path().native() + ":" + git_folder().native());
    const auto readiness = check_agent_with(c.agent, env);
    EXPECT_FALSE(readiness.ready) << c.name;
    // A missing message becomes an empty text, so the comparison fails with the case's name and
    // the remaining cases still run.
    EXPECT_EQ(readiness.message.value_or(""), c.expected) << c.name;
    EXPECT_EQ(readiness.runnable, c.runnable) << c.name;
    EXPECT_EQ(readiness.detail, c.detail) << c.name;
    // A start refuses with the same text.
    auto result = preflight_with(c.agent, env);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

TEST(UnrunnableReason, CutsALongFirstLine) {
  process::Output output;
  output.exit_code = 127;
  output.err = std::string(400, 'x') + "\nsecond";
  // Of the first line's 400 characters 300 are kept and one ellipsis is added; the second line is
  // not used.
  EXPECT_EQ(unrunnable_reason(output), std::string(300, 'x') + "\u2026");
  // The error output is still filled, but a program that ended with 0 did run, so there is no
  // reason to give.
  output.exit_code = 0;
  EXPECT_EQ(unrunnable_reason(output), std::nullopt);
}

TEST_F(Preflight, SignInCheckThatCannotStartNamesTheCause) {
  // The help run takes the program's execute bits away, so the sign-in check cannot start.
  write_script(bin / "claude", "chmod a-x \"$0\"\nprintf '%s' " + test::sh_quote(test::full_help_text("claude")) + "\n");
  // The program was found and its help was good, so this failure must name the system's cause and
  // not say "not signed in", which would send the user the wrong way.
  auto result = preflight_with("claude", env_with_path(bin.native() + ":" + git_folder().native()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not check Claude Code authentication: Permission denied");
}

TEST_F(Preflight, GitMustBeStartableAndReady) {
  fake_agent(bin, "claude", test::full_help_text("claude"), 0, 0);
  // PATH holds only the agent's folder, so git cannot be found. It is checked before the agent,
  // and the missing log below confirms that order.
  auto missing = preflight_with("claude", env_with_path(bin.native()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), test::on_this_machine("Git is not available on this Mac."));
  EXPECT_FALSE(fs::exists(bin / "claude.log"));  // nothing else ran

  TempDir broken;
  // This git starts but ends with an error, which has its own message: it is present but not
  // ready, as opposed to not available.
  write_script(broken / "git", "exit 128\n");
  auto not_ready = preflight_with("claude", env_with_path(broken.path().native() + ":" + bin.native()));
  ASSERT_FALSE(not_ready.has_value());
  EXPECT_EQ(not_ready.error(), test::on_this_machine("Git is not ready on this Mac."));
  EXPECT_FALSE(fs::exists(bin / "claude.log"));
}

TEST_F(Preflight, GitIsLookedUpOnTheInheritedPathOnly) {
  // git in ~/.local/bin would be on the agent search path, but not on PATH.
  write_script(root / "home/.local/bin/git", "exit 0\n");
  fake_agent(bin, "claude", test::full_help_text("claude"), 0, 0);
  // The git under HOME would succeed if it were run, so an error here means it was not taken. The
  // agent is complete and could not have caused the failure.
  auto result = preflight_with("claude", env_with_path(bin.native()));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), test::on_this_machine("Git is not available on this Mac."));
}

TEST_F(Preflight, AProgramThatDoesNotAnswerIsEndedAfterTheTimeLimit) {
  struct Case {
    const char* name;
    const char* agent;
    const char* hanging;  // the call that sleeps: "git", "help" or "sign-in"
    std::string expected;
  };
  const Case cases[] = {
      {"git", "claude", "git", "Git did not answer `git --version` within 1 second."},
      {"claude help", "claude", "help", "Claude Code did not answer `claude --help` within 1 second."},
      {"claude sign-in", "claude", "sign-in", "Claude Code did not answer `claude auth status` within 1 second."},
      {"codex help", "codex", "help", "Codex did not answer `codex exec --help` within 1 second."},
      {"codex sign-in", "codex", "sign-in", "Codex did not answer `codex login status` within 1 second."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string hanging = c.hanging;
    // With exec, sleep takes the place of the shell, so ending the started process ends the sleep
    // too and no child is left running. 60 seconds is far beyond the limit of 1.
    const std::string sleep = "exec sleep 60\n";
    write_script(dir / "git", hanging == "git" ? sleep : "echo 'git version 2.39.5'\n");
    write_script(dir / c.agent, "case \"$1\" in\n"
                                "  --help|exec) " + (hanging == "help" ? sleep : "printf '%s' " + test::sh_quote(test::full_help_text(c.agent)) + "\n") +
                                ";;\n"
                                "  auth|login) " + (hanging == "sign-in" ? sleep : "exit 0\n") + ";;\n"
                                "esac\n");
    // The fake git and agent come first, and the system folders after them let the scripts find
    // sleep.
    PreflightEnvironment env = env_with_path(dir.path().native() + ":/usr/bin:/bin");
    // Shortens the limit for the test. The expected texts say "1 second", so the singular form is
    // checked here and the plural with the default limit below.
    env.time_limit = std::chrono::seconds(1);
    const auto readiness = check_agent_with(c.agent, env);
    EXPECT_FALSE(readiness.ready) << c.name;
    EXPECT_EQ(readiness.message.value_or(""), c.expected) << c.name;
    // The programs are run again for the second check, so each case waits for the time limit
    // twice.
    auto result = preflight_with(c.agent, env);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
}

TEST(PreflightTimeLimit, TheTextNamesTheCommandAndTheLimit) {
  // Uses the real default limit, so changing it from 20 seconds also means changing this text.
  EXPECT_EQ(no_answer_text("Claude Code", "claude auth status", kPreflightTimeLimit),
            "Claude Code did not answer `claude auth status` within 20 seconds.");
}

}  // namespace
}  // namespace zun::supervisor

// The window-free half of the desktop shell: command replies, URL rules, instance
// messages, the serving of the embedded front end and the back end's changes as signals.
#include "app/shell_core.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "app/live_updates.h"
#include "supervisor/state.h"

namespace zun::app {
namespace {

// The reply for a supervisor that has run nothing. Tests compare it as text, so the key order, the
// explicit nulls and the empty items array are all part of the expectation.
constexpr const char* kIdleSnapshot =
    R"({"ok":{"phase":"idle","sessionId":null,"currentIssue":null,"completedCount":0,"failedCount":0,)"
    R"("needsInputCount":0,"message":null,"items":[]}})";

// Each test gets its own fresh state. The state must stay declared above the context: members are
// initialised in declaration order, and the context is built from it.
class CommandReplies : public ::testing::Test {
 protected:
  supervisor::SupervisorState state;
  commands::Context context = commands::default_context(state);
};

// The first four rows show that an empty object, empty text, null and an object with an unknown
// key all reach the inspect command. The others fail on the name, the JSON, the kind of argument
// or a required key, and come back as an error object.
TEST_F(CommandReplies, AnswerEachCallWithOkOrError) {
  struct Case {
    const char* name;
    const char* args;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"inspect_zun_supervisor", "{}", kIdleSnapshot},
      {"inspect_zun_supervisor", "", kIdleSnapshot},
      {"inspect_zun_supervisor", "null", kIdleSnapshot},
      {"inspect_zun_supervisor", R"({"ignored":1})", kIdleSnapshot},
      {"nope", "{}", R"({"error":"command nope not found"})"},
      {"Inspect_zun_supervisor", "{}", R"({"error":"command Inspect_zun_supervisor not found"})"},
      {"inspect_zun_supervisor", "[1]",
       R"({"error":"invalid arguments for command inspect_zun_supervisor: expected a JSON object, not an array"})"},
      {"inspect_zun_supervisor", "{oops",
       R"({"error":"invalid arguments for command inspect_zun_supervisor: the arguments are not valid JSON"})"},
      {"repo_remote", "{}", R"({"error":"invalid arguments for command repo_remote: missing required key path"})"},
      {"repo_remote", R"({"path":5})",
       R"({"error":"invalid arguments for command repo_remote: key path must be a string, not a number"})"},
      {"recover_zun_supervisor", R"({"apiUrl":"http://127.0.0.1:1"})",
       R"({"error":"invalid arguments for command recover_zun_supervisor: missing required key apiKey"})"},
  };
  for (const auto& c : cases) {
    // One context serves all the rows, so the idle check after the loop also covers the recover
    // row, which has to be turned down before it touches the session.
    EXPECT_EQ(answer_invoke(c.name, c.args, context), c.reply) << c.name << " " << c.args;
  }
  // Nothing ran: the supervisor is still idle.
  EXPECT_EQ(state.inspect()->phase, "idle");
}

TEST_F(CommandReplies, FailedCommandAnswersItsMessage) {
  // The path goes into the JSON text as it is, so this relies on a temporary path without quotes
  // or backslashes.
  const auto missing = std::filesystem::temp_directory_path() / "zun-app-test-no-such-folder";
  // The arguments are well formed here, so the error comes from the command itself and must arrive
  // without the "invalid arguments" prefix.
  const auto reply = answer_invoke("repo_remote", R"({"path":")" + missing.string() + R"("})", context);
  EXPECT_EQ(reply, R"({"error":"That checkout folder no longer exists."})");
}

// Walks the full list of command names, so a command added to the list is checked against the slow
// table without a change here.
TEST(CommandPlacement, OnlyTheTablesSlowCommandsRunBesideTheWindow) {
  const auto slow = commands::commands_run_beside_the_window();
  for (const auto name : commands::command_names()) {
    const bool beside = std::ranges::find(slow, name) != slow.end();
    EXPECT_EQ(runs_beside_the_window(name), beside) << name;
  }
  // Fixed examples, because agreement alone proves little: if both sides said false for everything
  // this line would fail, and if both said true the next one would. A name outside the table
  // counts as not slow.
  EXPECT_TRUE(runs_beside_the_window("check_agent"));
  EXPECT_FALSE(runs_beside_the_window("inspect_zun_supervisor"));
  EXPECT_FALSE(runs_beside_the_window("no_such_command"));
}

// With no script-src directive, scripts fall back to default-src, so inline scripts and those from
// other origins are blocked. Styles are the exception that may be inline.
TEST(ContentSecurityPolicy, FourDirectivesInOrder) {
  EXPECT_EQ(content_security_policy(),
            "default-src 'self'; connect-src https: http://localhost:* http://127.0.0.1:*; "
            "img-src 'self' data:; style-src 'self' 'unsafe-inline'");
}

// The script holds the policy in a double-quoted literal. That works unescaped because the policy
// itself contains only single quotes.
TEST(ContentSecurityPolicy, ScriptCarriesThePolicy) {
  const auto script = content_security_policy_script();
  EXPECT_NE(script.find("const policy = \"" + content_security_policy() + "\";"), std::string::npos) << script;
}

// A policy in a meta element governs only what the parser meets after it, so it has to stand
// before the first script or style of the page.
TEST(ContentSecurityPolicy, MetaGoesFirstIntoTheHead) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + content_security_policy() + "\">";
  struct Case {
    std::string html;
    std::string expected;
  };
  // The head tag is found in either case and with attributes, and the meta goes right after its
  // closing bracket. A header element must not be mistaken for it; without a head the meta goes in
  // front of the whole text, and empty input gives the meta alone.
  const std::vector<Case> cases = {
      {"<html><head><title>x</title></head></html>", "<html><head>" + meta + "<title>x</title></head></html>"},
      {"<HTML><HEAD lang=\"en\"><script src=a.js></script>", "<HTML><HEAD lang=\"en\">" + meta + "<script src=a.js></script>"},
      {"<header>no head</header>", meta + "<header>no head</header>"},
      {"<body>x</body>", meta + "<body>x</body>"},
      {"", meta},
  };
  for (const auto& c : cases) EXPECT_EQ(with_content_security_policy(c.html), c.expected) << c.html;
}

// Accepted paths come back relative, without a leading slash; no value means refused. A ".."
// segment is refused rather than resolved, so "/assets/.." fails although it would only lead back
// to the root.
TEST(Assets, RequestPathsMapInsideTheRoot) {
  // The row with the zero byte passes its length, 4, explicitly. Built from the bare literal, the
  // string would end at "/a" and test an ordinary path instead.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-1.js", "assets/index-1.js"},
      {"//assets///logo.png", "assets/logo.png"},
      {"/./assets/./a.css", "assets/a.css"},
      {"/../secret", std::nullopt},
      {"/assets/../../etc/passwd", std::nullopt},
      {"/assets/..", std::nullopt},
      {"/a\\b", std::nullopt},
      {std::string("/a\0b", 4), std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(asset_path(path), expected) << path;
}

// The extension is compared without regard to case and taken from the last path component only:
// the dot in "assets.d/noextension" belongs to the folder, so that row gets the fallback type.
TEST(Assets, ContentTypesByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "text/html;charset=utf-8"},
      {"assets/index-1.js", "text/javascript;charset=utf-8"},
      {"assets/A.CSS", "text/css;charset=utf-8"},
      {"assets/logo.png", "image/png"},
      {"assets/icon.svg", "image/svg+xml"},
      {"assets/font.woff2", "font/woff2"},
      {"assets.d/noextension", "application/octet-stream"},
      {"file.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(asset_content_type(path), type) << path;
}

// No value means the URL may open; otherwise the result is the message to show.
TEST(Opener, OnlyHttpsUrlsOpen) {
  for (const char* allowed : {"https://github.com/login/oauth?x=1", "https://a"}) {
    EXPECT_EQ(opener_refusal(allowed), std::nullopt) << allowed;
  }
  for (const char* refused : {"http://example.com", "file:///etc/passwd", "HTTPS://example.com", " https://x",
                              "https://", "javascript:alert(1)", "zunvelto://auth/callback", ""}) {
    const auto refusal = opener_refusal(refused);
    // Stops the test here when there is no refusal, since the next line dereferences the optional.
    ASSERT_TRUE(refusal.has_value()) << refused;
    EXPECT_EQ(*refusal, "Refused to open \"" + std::string(refused) + "\": only https:// URLs may be opened.");
  }
}

// What counts is the scheme with its colon at the very start, in either case. The two slashes are
// not required, which is why "zunvelto:other" passes and "zunvelto" does not.
TEST(DeepLinks, OnlyTheAppSchemeCounts) {
  EXPECT_TRUE(is_deep_link("zunvelto://auth/callback?code=x"));
  EXPECT_TRUE(is_deep_link("ZunVelto://auth/callback"));
  EXPECT_TRUE(is_deep_link("zunvelto:other"));
  EXPECT_FALSE(is_deep_link("zunvelto"));
  EXPECT_FALSE(is_deep_link("https://zunvelto/"));
  EXPECT_FALSE(is_deep_link("--zunvelto://x"));
  // Filtering keeps the order of the arguments and drops the flag and the file name between the
  // links.
  EXPECT_EQ(deep_links_in({"--flag", "zunvelto://auth/callback?code=1", "file.txt", "zunvelto://b"}),
            (std::vector<std::string>{"zunvelto://auth/callback?code=1", "zunvelto://b"}));
  EXPECT_TRUE(deep_links_in({}).empty());
}

// A request without URLs travels as the reopen message, and one with URLs as a list. Decoding has
// to give back an equal request in both forms.
TEST(InstanceMessages, RoundTrip) {
  for (const auto& request : {InstanceRequest{}, InstanceRequest{{"zunvelto://auth/callback?code=x"}},
                              InstanceRequest{{"zunvelto://a", "zunvelto://b?q=\"quoted\"\n"}}}) {
    const auto line = encode_instance_request(request);
    EXPECT_TRUE(line.ends_with('\n'));
    // The first newline must also be the last character. The third request has a newline inside
    // its URL, so this fails unless the encoder escapes it; a raw one would split the message in
    // two.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
    EXPECT_EQ(decode_instance_request(line), request) << line;
  }
  EXPECT_EQ(encode_instance_request({}), "{\"reopen\":true}\n");
}

// A message is accepted only as a single line holding either reopen set to true or a non-empty
// list of app links, not both. One bad entry rejects the whole message.
TEST(InstanceMessages, MalformedRequestsAreDropped) {
  const std::vector<std::string> bad = {
      "",
      "not json\n",
      "[]\n",
      "{}\n",
      "{\"reopen\":false}\n",
      "{\"urls\":[]}\n",
      "{\"urls\":\"zunvelto://a\"}\n",
      "{\"urls\":[1]}\n",
      "{\"urls\":[\"https://evil.example\"]}\n",
      "{\"urls\":[\"zunvelto://a\"],\"reopen\":true}\n",
      "{\"reopen\":true}\n{\"reopen\":true}\n",
      "{\"urls\":[\"zunvelto://" + std::string(kMaxInstanceMessage, 'a') + "\"]}\n",
  };
  // The last row is longer than kMaxInstanceMessage, so the failure output is cut to 80
  // characters.
  for (const auto& line : bad) EXPECT_EQ(decode_instance_request(line), std::nullopt) << line.substr(0, 80);
}

// A data folder with a worktree, a log, and neighbours that must stay out of reach.
class RevealFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name in the path keeps the tests of this fixture in separate trees.
    root = std::filesystem::temp_directory_path() /
           ("zun-app-reveal-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The path can repeat from run to run. Leftovers of an interrupted run would make the symlink
    // calls below throw, as those do not replace an existing entry.
    std::filesystem::remove_all(root);
    data = root / "data";
    // "worktrees-evil" begins with the name of a real area, to catch a check that compares path
    // text instead of whole components.
    for (const auto* folder : {"worktrees/acme-tool-1/src", "logs/session-1", "worktrees-evil", "other"})
      std::filesystem::create_directories(data / folder);
    touch(data / "logs" / "session-1" / "issue-1.log");
    touch(data / "zun-supervisor.json");
    touch(data / "worktrees-evil" / "x.txt");
    // The link is made before its target, which is fine because a symlink only stores a path. The
    // target lies beside the data folder, so following the link leaves it.
    std::filesystem::create_directory_symlink(root / "outside", data / "worktrees" / "escape");
    std::filesystem::create_directories(root / "outside");
    // This link crosses from one permitted area to the other, so it has to be accepted where
    // "escape" is refused.
    std::filesystem::create_directory_symlink(data / "logs" / "session-1", data / "worktrees" / "to-logs");
  }
  // Removing the tree deletes the symlinks themselves and does not follow them.
  void TearDown() override { std::filesystem::remove_all(root); }
  // The parent folder must exist already: a stream that cannot open its file reports nothing here.
  static void touch(const std::filesystem::path& file) { std::ofstream(file) << "x"; }

  std::filesystem::path root;
  std::filesystem::path data;
};

// A folder is answered with itself and a file with the folder holding it, so issue-1.log gives
// session-1. Links and ".." are resolved before the check, so the place a path ends at decides,
// not its spelling.
TEST_F(RevealFolder, OnlyEntriesInsideWorktreesOrLogs) {
  const auto worktree = data / "worktrees" / "acme-tool-1";
  const auto session_logs = data / "logs" / "session-1";
  struct Case {
    std::string path;
    std::optional<std::filesystem::path> folder;  // nothing: refused
  };
  // In the row with two "..", src/.. leads to acme-tool-1 and the next one to worktrees, from
  // where the last part enters acme-tool-1 again. It ends inside an area and is accepted.
  const std::vector<Case> cases = {
      {worktree.string(), worktree},
      {(worktree / "src").string() + "/", worktree / "src"},
      {(session_logs / "issue-1.log").string(), session_logs},
      {session_logs.string(), session_logs},
      {(worktree / "src" / ".." / ".." / "acme-tool-1").string(), worktree},
      // A link between the two areas lands inside; one pointing out does not.
      {(data / "worktrees" / "to-logs").string(), session_logs},
      {(data / "worktrees" / "escape").string(), std::nullopt},
      // The areas themselves, their parent and its other files.
      {(data / "worktrees").string(), std::nullopt},
      {(data / "logs").string() + "/", std::nullopt},
      {data.string(), std::nullopt},
      {(data / "zun-supervisor.json").string(), std::nullopt},
      {(data / "worktrees" / ".." / "zun-supervisor.json").string(), std::nullopt},
      {(data / "worktrees" / ".." / "other").string(), std::nullopt},
      // A folder whose name only starts like an area.
      {(data / "worktrees-evil").string(), std::nullopt},
      {(data / "worktrees-evil" / "x.txt").string(), std::nullopt},
      {"/etc", std::nullopt},
      {"worktrees/acme-tool-1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto folder = reveal_folder(data, c.path);
    if (c.folder) {
      ASSERT_TRUE(folder.has_value()) << c.path << ": " << folder.error();
      // The answer is a resolved path, so the expected one is resolved too; the temporary folder
      // may itself lie behind a symlink.
      EXPECT_EQ(*folder, std::filesystem::canonical(*c.folder)) << c.path;
    } else {
      ASSERT_FALSE(folder.has_value()) << c.path << " -> " << folder->string();
      // The message quotes the path as it was asked for, not the resolved one.
      EXPECT_EQ(folder.error(), "Refused to reveal \"" + c.path +
                                    "\": only files and folders inside the zun.velto data folder's worktrees or "
                                    "logs folder are shown.");
    }
  }
}

// Inside an area a missing entry gets a message of its own, so the user can tell a deleted folder
// from a forbidden one.
TEST_F(RevealFolder, MissingEntriesAndMissingAreas) {
  const auto gone = (data / "worktrees" / "acme-tool-2").string();
  EXPECT_EQ(reveal_folder(data, gone).error(), "Could not reveal \"" + gone + "\": it does not exist.");
  // Another data folder's worktrees are outside this one's.
  const auto worktree = (data / "worktrees" / "acme-tool-1").string();
  // Shows first that the path is accepted with its own data folder, so the refusal that follows
  // can only come from the different data folder.
  EXPECT_TRUE(reveal_folder(data, worktree).has_value());
  // The data folder "no-data" is never created. Missing areas must lead to a refusal, not to an
  // exception.
  EXPECT_TRUE(reveal_folder(root / "no-data", worktree).error().starts_with("Refused to reveal")) << worktree;
}

// The scheme is matched in either case, and a query, a fragment or a trailing slash may follow the
// path. "callbacks" shows that a bare prefix match is not enough, and "zunvelto:auth/callback"
// that the two slashes are needed here, though it still counts as a deep link.
TEST(DeepLinks, OnlyTheSignInCallbackShowsTheWindow) {
  const struct {
    const char* url;
    bool shows;
  } cases[] = {
      {"zunvelto://auth/callback?code=x", true},
      {"zunvelto://auth/callback", true},
      {"ZUNVELTO://auth/callback#error=denied", true},
      {"zunvelto://auth/callback/", true},
      {"zunvelto://auth/callbacks?code=x", false},
      {"zunvelto://settings", false},
      {"zunvelto:auth/callback", false},
      {"https://auth/callback", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shows_window_for(c.url), c.shows) << c.url;
}

TEST(FolderPicker, StartsInTheRowsFolderElseTheHomeFolder) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const auto root = std::filesystem::temp_directory_path() / ("zun-picker-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "checkout");
  std::ofstream(root / "file.txt") << "x";
  // This folder is never created, so the test also shows that the home folder is returned without
  // a check that it exists.
  const std::filesystem::path home = root / "home";
  const struct {
    std::string current;
    std::filesystem::path start;
  } cases[] = {
      {(root / "checkout").string(), root / "checkout"},
      {"", home},
      {(root / "gone").string(), home},           // removed since it was chosen
      {(root / "file.txt").string(), home},       // not a folder
      {"checkout", home},                         // relative: never the working folder
  };
  for (const auto& c : cases) EXPECT_EQ(folder_dialog_start(c.current, home), c.start) << c.current;
  std::filesystem::remove_all(root);
}

// The input is taken as plain text. "&amp;" therefore becomes "&amp;amp;", so that the reader sees
// exactly what was written, while line breaks and commas pass unchanged.
TEST(SessionNotices, MarkupCharactersAreSentAsEntities) {
  EXPECT_EQ(notification_markup_text("Tom & Jerry <b>bold</b> > 1"), "Tom &amp; Jerry &lt;b&gt;bold&lt;/b&gt; &gt; 1");
  EXPECT_EQ(notification_markup_text("3 done, 1 failed\nno markup"), "3 done, 1 failed\nno markup");
  EXPECT_EQ(notification_markup_text("&amp;"), "&amp;amp;");
  EXPECT_EQ(notification_markup_text(""), "");
}

// A notice needs two things: the previous phase was running, and the new one is done, stopped or
// failed. Going from running back to idle stays silent.
TEST(SessionNotices, OnlyTheEndOfARunningSession) {
  // Fills in only the fields that vary between the rows; the message is left empty unless a row
  // gives one.
  const auto snapshot = [](std::string phase, std::uint32_t done, std::uint32_t failed, std::uint32_t input,
                           std::optional<std::string> message = std::nullopt) {
    supervisor::SupervisorSnapshot s;
    s.phase = std::move(phase);
    s.completed_count = done;
    s.failed_count = failed;
    s.needs_input_count = input;
    s.message = std::move(message);
    return s;
  };
  struct Case {
    std::string previous;
    supervisor::SupervisorSnapshot now;
    std::optional<SessionNotice> notice;
  };
  // The body lists the counts above zero and falls back to "0 done" when all are zero. The verb
  // follows the number: "1 needs input" but "2 need input". A failed session puts its message on a
  // line above the counts, while the "Stopped." message is left out.
  const std::vector<Case> cases = {
      {"running", snapshot("done", 3, 1, 0), SessionNotice{"ZUN session done", "3 done, 1 failed"}},
      {"running", snapshot("done", 0, 0, 0), SessionNotice{"ZUN session done", "0 done"}},
      {"running", snapshot("done", 0, 2, 1), SessionNotice{"ZUN session done", "2 failed, 1 needs input"}},
      {"running", snapshot("stopped", 1, 0, 2, "Stopped."), SessionNotice{"ZUN session stopped", "1 done, 2 need input"}},
      {"running", snapshot("failed", 2, 0, 0, "The service did not answer."),
       SessionNotice{"ZUN session failed", "The service did not answer.\n2 done"}},
      {"running", snapshot("running", 1, 0, 0), std::nullopt},
      {"running", snapshot("idle", 0, 0, 0), std::nullopt},
      // Already ended, or never seen running (a recovered or earlier session).
      {"done", snapshot("done", 3, 0, 0), std::nullopt},
      {"idle", snapshot("failed", 0, 0, 0, "x"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_end_notice(c.previous, c.now), c.notice) << c.previous << " -> " << c.now.phase;
  }
}

// Only the lines that apply appear: the phase first, then the issue being worked on, then the
// counts.
TEST(TrayIcon, TooltipTellsTheSessionsState) {
  supervisor::SupervisorSnapshot s;
  s.phase = "running";
  s.completed_count = 2;
  s.failed_count = 1;
  // The snapshot names the current issue by id, and the tooltip shows its title by looking the id
  // up in the items: iss_2 becomes "Fix the footer".
  s.current_issue = "iss_2";
  s.items = {{"iss_1", "Add dark mode", supervisor::SessionItemStatus::Done, "https://github.com/acme/web/issues/1",
              std::nullopt},
             {"iss_2", "Fix the footer", supervisor::SessionItemStatus::Running, "https://github.com/acme/web/issues/2",
              std::nullopt}};
  EXPECT_EQ(tray_tooltip(s, false), "zun.velto: ZUN session running\nWorking on Fix the footer\n2 done, 1 failed");
  // The second argument changes only the first line, adding that the session stops after this
  // issue.
  EXPECT_EQ(tray_tooltip(s, true),
            "zun.velto: ZUN session running, stopping after this issue\nWorking on Fix the footer\n2 done, 1 failed");
  // Between issues: no issue is named.
  s.current_issue.reset();
  // A failed count of zero disappears from the text instead of reading "0 failed".
  s.failed_count = 0;
  EXPECT_EQ(tray_tooltip(s, false), "zun.velto: ZUN session running\n2 done");
}

TEST(InstanceMessages, SocketPathIsPerDataFolder) {
  const std::filesystem::path runtime = "/run/user/1000";
  const auto a = instance_socket_path(runtime, "/home/a/.config/velto.zun.desktop");
  // The "." segment names the same folder, so both spellings have to give the same socket;
  // otherwise two starts on one data folder would not find each other.
  const auto a_again = instance_socket_path(runtime, "/home/a/.config/./velto.zun.desktop");
  const auto b = instance_socket_path(runtime, "/home/b/.config/velto.zun.desktop");
  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), runtime);
  EXPECT_TRUE(a.filename().string().starts_with("zun-velto-"));
  // A local socket address on Linux has room for 108 bytes including the final zero, and a longer
  // path cannot be bound.
  EXPECT_LT(a.string().size(), 100u) << "fits a local socket address";
}

// Spins the event loop until `done` answers true; false when it never did.
template <class Done>
bool run_events_until(Done done) {
  // Up to 3000 rounds with a sleep of 5 ms each, so at least 15 seconds pass before it gives up. A
  // condition that already holds returns without handling any events.
  for (int i = 0; i < 3000 && !done(); ++i) {
    // Work queued for this thread by other threads runs only inside this call.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asks once more, so that a condition met in the last round still counts.
  return done();
}

TEST(LiveUpdates, TellTheSnapshotsVersionsAndTheProgressChangesMadeOnOtherThreads) {
  // QCoreApplication keeps references to argc and argv, so both are locals that outlive it.
  int argc = 1;
  char name[] = "test_app";
  char* argv[] = {name, nullptr};
  QCoreApplication application(argc, argv);
  // Declared before the updates object, so that it is destroyed after the object that refers to
  // it.
  supervisor::SupervisorState state;
  LiveUpdates updates(state, std::chrono::milliseconds(20));
  std::vector<std::string> phases;
  int snapshot_told = 0;
  int progress_told = 0;
  // These lambdas have no receiver object and run on whichever thread emits. The plain vector and
  // counters count on that being this thread.
  QObject::connect(&updates, &LiveUpdates::snapshotVersion,
                   [&](const supervisor::SnapshotRef& version) { phases.push_back(version->phase); });
  QObject::connect(&updates, &LiveUpdates::snapshotChanged, [&] { ++snapshot_told; });
  QObject::connect(&updates, &LiveUpdates::progressChanged, [&] { ++progress_told; });

  auto control = std::make_shared<supervisor::SessionControl>("s", std::nullopt);
  state.set_control(control);
  // Makes two new snapshot versions with 50 progress reports between them, all away from the
  // thread that runs the event loop.
  std::thread worker([&] {
    state.shared()->modify([](supervisor::SupervisorSnapshot& s) { s.phase = "running"; });
    for (int i = 0; i < 50; ++i) control->agent_activity({"step " + std::to_string(i)}, std::nullopt);
    state.shared()->modify([](supervisor::SupervisorSnapshot& s) { s.phase = "done"; });
  });
  // Both changes are complete before the event loop first runs. Reading just the latest snapshot
  // would then show "done" and miss "running", so the list below holds only if each version is
  // passed on.
  worker.join();
  // Every version, in order; the page told of both kinds of change.
  ASSERT_TRUE(run_events_until([&] { return phases.size() == 3 && snapshot_told > 0 && progress_told > 0; }));
  EXPECT_EQ(phases, (std::vector<std::string>{"idle", "running", "done"}));

  // A later change is told again.
  const int told_before = progress_told;
  // The thread is joined at once, so the change is finished before the wait starts and only its
  // signal is outstanding.
  std::thread([&] { control->step(supervisor::Step::Finalising); }).join();
  ASSERT_TRUE(run_events_until([&] { return progress_told > told_before; }));
  EXPECT_EQ(control->progress().step, supervisor::Step::Finalising);
}

}  // namespace
}  // namespace zun::app

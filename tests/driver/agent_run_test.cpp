// One agent run with fake claude/codex programs: command lines, final text and the
// outcome classification.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fixtures/fake_agent.h"
#include "fixtures/processes.h"
#include "fixtures/temp_dir.h"
#include "driver/agent_run.h"
#include "driver/preflight.h"
#include "driver/local_work.h"
#include "support/text.h"
#include "support/thread.h"

namespace zun::supervisor {
namespace {
using namespace zun::driver;

namespace fs = std::filesystem;
using test::sh_quote;
using test::TempDir;

// Spelled out here and not taken from the driver, so a change of the wording a user reads shows up
// as a failing test.
constexpr const char* kMissingMarker =
    "The agent did not return the required DONE, FAILED, or NEEDS_INPUT outcome marker. Its worktree was preserved.";

// The id "iss_42" and the number 42 are separate fields: the prompt shows the id, while the name
// of Codex's output file is made from the number. The body has two lines to show that its line
// breaks survive.
ClaimedIssue sample_issue() {
  ClaimedIssue issue;
  issue.issue_id = "iss_42";
  issue.repo = "acme/web-app";
  issue.number = 42;
  issue.title = "Add dark mode";
  issue.body = "Users want a dark theme.\nSee the mockup.";
  issue.url = "https://github.com/acme/web-app/issues/42";
  issue.default_branch = "main";
  return issue;
}

// Flattens an outcome to one string, so that a mismatch shows the kind, the circuit flag and the
// report together. A failure's setback is not part of it; tests that care about it look at the
// Failed value itself. std::get throws if the outcome is none of the three kinds.
std::string describe(const AgentOutcome& outcome) {
  if (auto* done = std::get_if<Done>(&outcome)) return "Done{" + done->report + "}";
  if (auto* needs = std::get_if<NeedsInput>(&outcome)) return "NeedsInput{" + needs->report + "}";
  const auto& failed = std::get<Failed>(outcome);
  return std::string("Failed{") + (failed.counts_toward_circuit ? "counted, " : "not counted, ") + failed.report + "}";
}

// Expected values go through describe as well, so both sides of a comparison always have the same
// format.
std::string done(const std::string& report) { return describe(Done{report}); }
std::string needs(const std::string& report) { return describe(NeedsInput{report}); }
std::string failed(const std::string& report, bool counted) { return describe(Failed{report, counted}); }

// Each test gets fresh folders and a fake agent: a shell script that records how it was started
// and then plays the part the test gives it. The run itself is the real one, with a real child
// process, so the tests see the command line, the folder and the pipes as an agent would.
class AgentRun : public ::testing::Test {
 protected:
  // The temporary folder and process number are fixed by the test, which makes the name of Codex's
  // output file predictable: zun-velto-777-42.txt in tmp. The rest of the environment is that of
  // the test process.
  AgentRunEnvironment env() const {
    AgentRunEnvironment env;
    env.environment = current_environment();
    env.temp_folder = tmp.path();
    env.pid = 777;
    return env;
  }

  // A fake agent whose body is `script`, recording its arguments, working folder and PATH.
  AgentCommand fake(const std::string& name, const std::string& script) {
    // The recording comes before the body, so it is there even when the body exits early, kills
    // itself or shifts its arguments away. `pwd` ends its line with a line feed while the PATH is
    // written without one, which is why the two are compared differently.
    test::write_script(bin / name, test::record_arguments_to(root / "args") + "pwd > " +
                                       sh_quote((root / "cwd").native()) + "\nprintf '%s' \"$PATH\" > " +
                                       sh_quote((root / "path").native()) + "\n" + script);
    // The fake's folder comes first, followed by the system folders, because the scripts call
    // programs such as cat, cp and sleep.
    return AgentCommand{bin / name, bin.native() + ":/usr/bin:/bin"};
  }

  Result<AgentOutcome> run(const std::string& agent, const AgentCommand& command) {
    return run_agent_with(agent, command, worktree, issue, env());
  }

  // Has to stay declared before bin and worktree: members are initialised in the order of
  // declaration, and both paths are made from root.
  TempDir root;
  TempDir tmp;
  const fs::path bin = root / "bin";
  const fs::path worktree = root / "worktree";
  ClaimedIssue issue = sample_issue();

  // The worktree has to exist before a run, since Claude is started inside it.
  void SetUp() override { fs::create_directories(worktree); }
};

TEST(AgentPrompt, IsTheFixedSixteenLines) {
  ClaimedIssue issue = sample_issue();
  // The whole text is compared, so any change of a word or a blank line fails here. The outcome
  // rules at its end are the other half of classify_outcome: the markers asked for must be the
  // ones recognised there.
  EXPECT_EQ(build_prompt(issue),
            "You are the implementation worker for one bounded zun.velto queue item.\n"
            "\n"
            "Issue: iss_42\n"
            "Title: Add dark mode\n"
            "URL: https://github.com/acme/web-app/issues/42\n"
            "\n"
            "Users want a dark theme.\nSee the mockup.\n"
            "\n"
            "Work only inside this checked-out worktree. Read the repository instructions, implement the issue, and "
            "run proportionate tests. Do not commit, push, create a pull request, change GitHub labels, or call the "
            "zun.velto API; the local supervisor owns those actions.\n"
            "\n"
            "End with one explicit outcome marker followed by a concise Markdown report:\n"
            "- First line `DONE` only when the issue is implemented and validation passed.\n"
            "- First line `NEEDS_INPUT: <short question>` when a user decision or credential is genuinely required.\n"
            "- First line `FAILED: <short reason>` when you could not safely complete the issue.\n"
            "\n"
            "After the marker, describe changes and validation. Never claim DONE merely because no changes were "
            "necessary unless you verified that the issue is already satisfied.");
  // An empty body keeps its line and the blank lines around it: the end of the URL line, a blank
  // line, the empty body and another blank line make four line feeds in a row.
  issue.body.clear();
  EXPECT_NE(build_prompt(issue).find("issues/42\n\n\n\nWork only"), std::string::npos);
}

// The marker is looked for on the first line that is not blank, with white space around it
// ignored, but the report keeps the text exactly as it came, leading blank lines included.
TEST(AgentOutcomeRules, ClassifyFinalTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string standard_error;
    // Matters only for some markers. NEEDS_INPUT and FAILED are taken at their word whatever the
    // exit was, while DONE counts only with a clean exit.
    bool clean_exit;
    std::string expected;
  };
  const std::string long_text(5000, 'x');
  // DONE must be alone on its line, and the other two need their colon; anything else is an
  // unmarked text. A failure the agent declares itself does not count toward the circuit, while a
  // missing marker, a missing report or DONE with a failing exit does. The missing-marker sentence
  // is put in front only after a clean exit: with no text and a failing exit the report starts
  // with "exited without a final report".
  const Case cases[] = {
      {"DONE with report", "DONE\n\nAdded it.", "", true, done("DONE\n\nAdded it.")},
      {"DONE alone", "DONE", "", true, done("DONE")},
      {"blank lines and spaces around the marker", "\n\n  DONE  \nmore", "", true, done("\n\n  DONE  \nmore")},
      {"carriage return ends the line", "DONE\r\nmore", "", true, done("DONE\r\nmore")},
      {"unicode space before the marker", "\u00a0\u3000DONE\n", "", true, done("\u00a0\u3000DONE\n")},
      {"DONE with a full stop", "DONE.\nmore", "", true,
       failed(std::string(kMissingMarker) + "\n\nDONE.\nmore", true)},
      {"DONE with more words", "DONE and dusted", "", true,
       failed(std::string(kMissingMarker) + "\n\nDONE and dusted", true)},
      {"lower-case done", "done", "", true, failed(std::string(kMissingMarker) + "\n\ndone", true)},
      {"marker not on the first line", "Summary\nDONE", "", true,
       failed(std::string(kMissingMarker) + "\n\nSummary\nDONE", true)},
      {"NEEDS_INPUT with a failing exit", "NEEDS_INPUT: Which colour?\n\nDetails", "", false,
       needs("NEEDS_INPUT: Which colour?\n\nDetails")},
      {"NEEDS_INPUT without colon", "NEEDS_INPUT which colour", "", true,
       failed(std::string(kMissingMarker) + "\n\nNEEDS_INPUT which colour", true)},
      {"FAILED with a clean exit", "FAILED: tests broke\n", "", true, failed("FAILED: tests broke\n", false)},
      {"FAILED with a failing exit", "  FAILED: no\n", "", false, failed("  FAILED: no\n", false)},
      {"FAILED without colon", "FAILED tests", "", true,
       failed(std::string(kMissingMarker) + "\n\nFAILED tests", true)},
      {"DONE with a failing exit", "DONE\n\nok", "", false, failed("DONE\n\nok", true)},
      {"no text, clean exit", "", "boom", true,
       failed(std::string(kMissingMarker) + "\n\nCodex exited without a final report.\n\nboom", true)},
      {"only white space, failing exit", " \n\t", "boom", false,
       failed("Codex exited without a final report.\n\nboom", true)},
      {"long unmarked text", long_text, "", true,
       failed(std::string(kMissingMarker) + "\n\n" + std::string(2000, 'x') + std::string(text::kTruncationSuffix),
              true)},
  };
  // The agent's label appears only in the sentence about the missing final report.
  for (const auto& c : cases)
    EXPECT_EQ(describe(classify_outcome("Codex", c.text, c.standard_error, c.clean_exit)), c.expected) << c.name;
}

TEST(AgentOutcomeRules, StandardErrorOfAnEmptyRunIsCutTo1500Characters) {
  // 1600 characters in two letters, so the result shows which end is kept: a cut at 1500 leaves
  // all 1400 e and the first 100 f, followed by the suffix.
  const std::string err = std::string(1400, 'e') + std::string(200, 'f');
  const auto outcome = classify_outcome("Claude Code", "", err, false);
  EXPECT_EQ(describe(outcome), failed("Claude Code exited without a final report.\n\n" + std::string(1400, 'e') +
                                          std::string(100, 'f') + std::string(text::kTruncationSuffix),
                                      true));
}

TEST_F(AgentRun, ClaudeRunsInTheWorktreeWithTheFixedCommandLine) {
  // The script prints a backslash and an n, not a line feed: inside single quotes with '%s' the
  // shell leaves them alone, and reading the JSON turns them into the line breaks expected below.
  auto command = fake("claude", "printf '%s' '{\"type\":\"result\",\"result\":\"DONE\\n\\nAdded dark mode.\"}'\n");
  auto outcome = run("claude", command);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(describe(*outcome), done("DONE\n\nAdded dark mode."));
  // The complete list in order. The prompt is the last argument and a single one, though it has
  // many lines.
  EXPECT_EQ(test::read_recorded_arguments(root / "args"),
            (std::vector<std::string>{"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "auto",
                                      "--safe-mode", "--no-session-persistence", build_prompt(issue)}));
  EXPECT_EQ(test::read_file(root / "cwd"), worktree.native() + "\n");
  // The child's PATH is the one that came with the command, not the one of the test process.
  EXPECT_EQ(test::read_file(root / "path"), command.path);
}

TEST_F(AgentRun, ClaudeFinalTextComesFromJsonResultOrPlainOutput) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  // A JSON object with a string `result` gives the final text; everything else is taken as it was
  // printed, so 5 or an array ends up whole in the report. Death by a signal is a failing exit:
  // the DONE printed before it becomes a counted failure with that text. A byte that is not UTF-8
  // is replaced with U+FFFD, and the marker before it still counts.
  const Case cases[] = {
      {"plain text", "printf 'DONE'\n", done("DONE")},
      {"plain text with leading blank lines", "printf '\\n\\n  DONE  \\nmore'\n", done("\n\n  DONE  \nmore")},
      {"json result, failing exit", "printf '%s' '{\"result\":\"DONE\"}'; exit 2\n", failed("DONE", true)},
      {"json result not a string", "printf '%s' '{\"result\":5}'\n",
       failed(std::string(kMissingMarker) + "\n\n{\"result\":5}", true)},
      {"json without result", "printf '%s' '[\"DONE\"]'\n",
       failed(std::string(kMissingMarker) + "\n\n[\"DONE\"]", true)},
      {"needs input, exit 1", "printf 'NEEDS_INPUT: Which theme?\\n'; exit 1\n", needs("NEEDS_INPUT: Which theme?\n")},
      {"failed, exit 0", "printf 'FAILED: the build is broken\\n'\n", failed("FAILED: the build is broken\n", false)},
      {"killed by a signal", "printf 'DONE'; kill -KILL $$\n", failed("DONE", true)},
      {"nothing but standard error", "printf 'boom' >&2\n",
       failed(std::string(kMissingMarker) + "\n\nClaude Code exited without a final report.\n\nboom", true)},
      {"invalid UTF-8 is replaced", "printf 'FAILED: \\377\\n'\n", failed("FAILED: \xEF\xBF\xBD\n", false)},
  };
  for (const auto& c : cases) {
    // The script is written anew for each row under the same name, so the rows must run one after
    // another.
    auto outcome = run("claude", fake("claude", c.script));
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
    EXPECT_EQ(describe(*outcome), c.expected) << c.name;
  }
}

TEST_F(AgentRun, ClaudeUnmarkedLongTextIsCutInTheReport) {
  // Fifty times a hundred zeros are 5000 characters without a line break or marker, of which the
  // report keeps 2000.
  auto outcome = run("claude", fake("claude", "i=0; while [ $i -lt 50 ]; do printf '%0100d' 0; i=$((i+1)); done\n"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(describe(*outcome), failed(std::string(kMissingMarker) + "\n\n" + std::string(2000, '0') +
                                           std::string(text::kTruncationSuffix),
                                       true));
}

TEST_F(AgentRun, CodexWritesItsFinalMessageToTheOutputFileWhichIsRemoved) {
  // Codex's own stdout is discarded: only the output file counts.
  const std::string script =
      "while [ $# -gt 0 ]; do [ \"$1\" = --output-last-message ] && out=\"$2\"; shift; done\n"
      "printf 'NEEDS_INPUT: from stdout\\n'\n"
      "printf 'DONE\\n\\nShipped.' > \"$out\"\n"
      "cp \"$out\" " + sh_quote((root / "seen").native()) + "\n";
  auto command = fake("codex", script);
  // Made of the process number 777 from env() and the issue's number 42.
  const fs::path output_file = tmp / "zun-velto-777-42.txt";
  auto outcome = run("codex", command);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(describe(*outcome), done("DONE\n\nShipped."));
  EXPECT_EQ(test::read_recorded_arguments(root / "args"),
            (std::vector<std::string>{"exec", "--json", "--approve-for-me", "--ephemeral", "-C", worktree.native(),
                                      "--output-last-message", output_file.native(), build_prompt(issue)}));
  // The copy was taken while the agent ran. It proves that the file had been written, so its
  // absence below means it was removed and not that it never existed.
  EXPECT_EQ(test::read_file(root / "seen"), "DONE\n\nShipped.");
  EXPECT_FALSE(fs::exists(output_file));
  // The working folder is inherited, not the worktree.
  EXPECT_EQ(test::read_file(root / "cwd"), fs::current_path().native() + "\n");
  EXPECT_EQ(codex_output_file("/var/tmp", 777, 42), fs::path("/var/tmp/zun-velto-777-42.txt"));
}

TEST_F(AgentRun, CodexWithoutUsableOutputFileReportsItsStandardError) {
  struct Case {
    const char* name;
    std::string script;
    std::string expected;
  };
  // All rows with a clean exit end the same way: an empty, missing or unreadable file is simply no
  // report, and what the agent wrote to standard error takes its place.
  const std::string no_report = std::string(kMissingMarker) + "\n\nCodex exited without a final report.\n\nboom";
  // Bytes that are not UTF-8 make the whole file unusable here, DONE included, whereas Claude's
  // printed output has such bytes replaced. With exit 3 the missing-marker sentence is left out.
  const Case cases[] = {
      {"empty output file", ": > \"$out\"; printf boom >&2\n", failed(no_report, true)},
      {"no output file", "printf boom >&2\n", failed(no_report, true)},
      {"output file not UTF-8", "printf 'DONE\\377' > \"$out\"; printf boom >&2\n", failed(no_report, true)},
      {"failing exit", "printf boom >&2; exit 3\n", failed("Codex exited without a final report.\n\nboom", true)},
      {"failed marker", "printf 'FAILED: nope' > \"$out\"\n", failed("FAILED: nope", false)},
  };
  for (const auto& c : cases) {
    // The loop walks through the arguments and keeps the one after --output-last-message in `out`,
    // so the script writes where the run told it to and not to a path the test assumes. It uses up
    // the arguments, which the fake has recorded before.
    const std::string script =
        "while [ $# -gt 0 ]; do [ \"$1\" = --output-last-message ] && out=\"$2\"; shift; done\n" + c.script;
    auto outcome = run("codex", fake("codex", script));
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
    EXPECT_EQ(describe(*outcome), c.expected) << c.name;
    // Nothing may be left behind in any row, whether the file was never written, was empty, was
    // unusable or held a proper marker.
    EXPECT_FALSE(fs::exists(tmp / "zun-velto-777-42.txt")) << c.name;
  }
}

TEST_F(AgentRun, CodexsLastErrorEventFollowsTheMissingReportAndNamesTheSetback) {
  struct Case {
    const char* name;
    std::string message;
    // Empty when the message is shown in the report but is no known setback.
    std::optional<SetbackKind> setback;
  };
  const Case cases[] = {
      {"usage limit", "You\u2019ve hit your usage limit. Upgrade to Pro or try again at 4:24 PM.", SetbackKind::UsageLimit},
      {"lost sign-in", "unexpected status 401 Unauthorized: bad key", SetbackKind::SignedOut},
      {"anything else", "stream disconnected", std::nullopt},
  };
  // The message is pasted unescaped into JSON inside a single-quoted shell string, so rows must
  // not use straight quotes or backslashes; the curly apostrophe is fine.
  for (const auto& c : cases) {
    // The last of several error events counts; standard error follows it, as before.
    const std::string script =
        "printf '%s\\n' '{\"type\":\"error\",\"message\":\"an earlier error\"}'\n"
        "printf '%s\\n' '{\"type\":\"turn.failed\",\"error\":{\"message\":\"" + c.message + "\"}}'\n"
        "printf 'Reading additional input from stdin...\\n' >&2; exit 1\n";
    auto outcome = run("codex", fake("codex", script));
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error();
    // Reads the variant directly, because describe leaves the setback out. The null check has to
    // come before the fields are used.
    const auto* failure = std::get_if<Failed>(&*outcome);
    ASSERT_NE(failure, nullptr) << c.name;
    EXPECT_EQ(failure->report,
              "Codex exited without a final report.\n\n" + c.message + "\n\nReading additional input from stdin...\n")
        << c.name;
    // The flag is the same with and without a setback, so code that treats setbacks differently
    // has to look at the setback itself.
    EXPECT_TRUE(failure->counts_toward_circuit) << c.name;
    // Compares only the kind; two empty optionals are equal, which covers the last row.
    EXPECT_EQ(failure->setback ? std::optional(failure->setback->kind) : std::nullopt, c.setback) << c.name;
  }
}

TEST_F(AgentRun, EventStreamsGiveTheFinalTextAndAreWatchedAsTheyCome) {
  // Claude Code: every line reaches the output watcher; the last result event is the
  // final text, and the reader's last state is handed over once the run has ended.
  const std::string claude_script =
      "printf '%s\\n' '{\"type\":\"assistant\",\"message\":{\"id\":\"m1\",\"content\":[{\"type\":\"tool_use\","
      "\"name\":\"Write\",\"input\":{\"file_path\":\"" + worktree.native() + "/a.txt\"}}]}}'\n"
      "printf '%s\\n' '{\"type\":\"result\",\"result\":\"FAILED: early\"}'\n"
      "printf '%s' '{\"type\":\"result\",\"num_turns\":3,\"result\":\"DONE\\n\\nWrote a.txt.\"}'\n";
  // Filled by the callbacks during the run, so these have to outlive the options that refer to
  // them.
  std::string seen;
  std::vector<std::string> actions;
  std::optional<supervisor::RunUsage> ended;
  AgentRunOptions options;
  // Output comes in chunks that need not end at a line, so they are joined before anything is
  // searched in them. Standard error arrives through the same callback and is left out here.
  options.on_output = [&](process::Stream stream, std::string_view chunk) {
    if (stream == process::Stream::Out) seen += chunk;
  };
  // Called repeatedly, with `end` set once the run is over. Empty lists are skipped so that the
  // last actions seen are kept, and they are copied out because the reader belongs to the run.
  options.on_events = [&](const AgentEventReader& events, bool end) {
    if (!events.actions().empty()) actions.assign(events.actions().begin(), events.actions().end());
    if (end) ended = events.usage();
  };
  auto outcome = run_agent_with("claude", fake("claude", claude_script), worktree, issue, env(), options);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // The later result replaces "FAILED: early". The last event is printed without a line feed, so
  // an unfinished last line must be read too.
  EXPECT_EQ(describe(*outcome), done("DONE\n\nWrote a.txt."));
  EXPECT_NE(seen.find("\"name\":\"Write\""), std::string::npos);
  // The event names the file by its full path; the action shows it relative to the worktree.
  EXPECT_EQ(actions, std::vector<std::string>{"Wrote a.txt"});
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->turns, 3u);

  // Codex: its events are read for usage even when nobody watches the output.
  const std::string codex_script =
      "while [ $# -gt 0 ]; do [ \"$1\" = --output-last-message ] && out=\"$2\"; shift; done\n"
      "printf '%s\\n' '{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":10,\"cached_input_tokens\":4,"
      "\"output_tokens\":2}}'\n"
      "printf 'DONE' > \"$out\"\n";
  // Only on_events is set, so the reading of events must not depend on an output watcher being
  // there.
  AgentRunOptions codex_options;
  codex_options.on_events = [&](const AgentEventReader& events, bool end) {
    if (end) ended = events.usage();
  };
  // The second callback writes to the same variable. Without this the usage left from the Claude
  // run would satisfy the check below even if the end were never reported.
  ended.reset();
  outcome = run_agent_with("codex", fake("codex", codex_script), worktree, issue, env(), codex_options);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(describe(*outcome), done("DONE"));
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->input_tokens, 10u);
  EXPECT_EQ(ended->cached_input_tokens, 4u);
  EXPECT_EQ(ended->output_tokens, 2u);
  // The event carries no count of turns: one completed turn in the stream makes one, unlike
  // Claude's result, which states its number itself.
  EXPECT_EQ(ended->turns, 1u);
}

TEST_F(AgentRun, DeeplyNestedEventsReachTheOutputWatcherAndLeaveTheRunWhole) {
  // On macOS's 512 KiB stack of secondary threads.
  for (const std::size_t levels : {std::size_t{5000}, std::size_t{100000}}) {
    SCOPED_TRACE(levels);
    // Valid JSON whose last member is an array nested `levels` deep, up to 200000 brackets on one
    // line. A reader that calls itself once per level would run out of stack on it.
    const std::string deep_line =
        R"({"type":"result","result":"FAILED: deep","x":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    const fs::path lines = root.write("deep.jsonl", deep_line + "\n");
    const std::string script = "cat " + sh_quote(lines.native()) +
                               "\nprintf '%s\\n' '{\"type\":\"result\",\"result\":\"DONE\"}'\n";
    std::string seen;
    AgentRunOptions options;
    options.on_output = [&](process::Stream stream, std::string_view chunk) {
      if (stream == process::Stream::Out) seen += chunk;
    };
    // Stays empty unless the thread's function has run through, which is checked apart from the
    // result it holds.
    std::optional<Result<AgentOutcome>> outcome;
    const AgentCommand command = fake("claude", script);
    // The thread writes `outcome` and `seen`, so both are read only after the join. 512 << 10
    // bytes is the small stack on every platform.
    auto thread = platform::start_thread(
        [&] { outcome = run_agent_with("claude", command, worktree, issue, env(), options); }, std::size_t{512} << 10);
    ASSERT_TRUE(thread) << thread.error();
    thread->join();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->has_value()) << outcome->error();
    // The plain result after the deep line decides, so that line may neither end the reading nor
    // swallow the line after it.
    EXPECT_EQ(describe(**outcome), done("DONE"));
    // The watcher gets the output byte for byte, including the line that is so hard to parse.
    EXPECT_EQ(seen, deep_line + "\n{\"type\":\"result\",\"result\":\"DONE\"}\n");
  }
}

TEST_F(AgentRun, AnyAgentTextButCodexRunsTheClaudeCommandLine) {
  auto command = fake("agent", "printf 'DONE'\n");
  auto outcome = run("something", command);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // "-p" opens Claude's command line; Codex's starts with "exec".
  EXPECT_EQ(test::read_recorded_arguments(root / "args").front(), "-p");
}

TEST_F(AgentRun, AgentThatCannotStartIsAnError) {
  // A program that cannot be started gives an error in place of an outcome, so there is no report
  // and no circuit flag to go by. The text names the agent and the system's reason but not the
  // path.
  auto result = run("claude", AgentCommand{root / "missing/claude", "/usr/bin"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not start Claude Code: No such file or directory");
  result = run("codex", AgentCommand{root / "missing/codex", "/usr/bin"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not start Codex: No such file or directory");
}

TEST_F(AgentRun, RunAgentUsesTheTemporaryFolderOfThisProcess) {
  // run_agent itself: output file named after this process in TMPDIR (or /tmp).
  const std::string script =
      "while [ $# -gt 0 ]; do [ \"$1\" = --output-last-message ] && out=\"$2\"; shift; done\n"
      "printf 'DONE' > \"$out\"\n";
  auto outcome = run_agent("codex", fake("codex", script), worktree, issue);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(describe(*outcome), done("DONE"));
  // Asked for in the same process as the run, so it gives the same temporary folder whether TMPDIR
  // is set or not.
  const auto current = AgentRunEnvironment::current();
  const fs::path expected = codex_output_file(current.temp_folder, ::getpid(), 42);
  // Index 7 is the value after --output-last-message: exec, --json, --approve-for-me, --ephemeral,
  // -C, the worktree and the option itself come before it.
  EXPECT_EQ(test::read_recorded_arguments(root / "args")[7], expected.native());
  EXPECT_FALSE(fs::exists(expected));
}

// The agent's own end ends the run: a background process it started (holding its
// output pipes) neither stalls the session nor outlives the run.
TEST_F(AgentRun, BackgroundProcessesOfTheAgentDoNotHoldTheRun) {
  const fs::path pid_file = root / "server.pid";
  for (const std::string agent : {"claude", "codex"}) {
    // Each agent has to deliver its DONE in its own way, Codex in the output file and Claude on
    // standard output, before the background process is started.
    const std::string report_to = agent == "codex"
                                      ? "while [ $# -gt 0 ]; do [ \"$1\" = --output-last-message ] && out=\"$2\"; "
                                        "shift; done\nprintf 'DONE' > \"$out\"\n"
                                      : "printf 'DONE'\n";
    // The sleep inherits the script's output pipes and holds them open for ten minutes, so a run
    // that waited for the end of the output would hang. `$!` is its process number, saved for the
    // check below.
    auto command = fake(agent, report_to + "sleep 600 &\necho $! > " + sh_quote(pid_file.native()) + "\n");
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run(agent, command);
    ASSERT_TRUE(outcome.has_value()) << agent << ": " << outcome.error();
    EXPECT_EQ(describe(*outcome), done("DONE")) << agent;
    // Far below the 600 seconds of the sleep, so only a run that does not wait for it passes, with
    // room left for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << agent;
    const long pid = test::read_pid(pid_file);
    // A missing or unreadable number must stop here, because the check below would then say
    // nothing about the sleep.
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(test::process_running(pid)) << agent << ": the agent's background process is still running";
  }
}

// Program arguments end at a NUL: control characters in the issue's fields (tab, line
// feed and carriage return aside) reach the agent replaced, and its prompt whole, the
// outcome-marker rules at its end included.
TEST_F(AgentRun, IssueTextWithControlCharactersIsWorkedWithThemReplaced) {
  using namespace std::string_literals;
  // U+FFFD, the replacement character, in UTF-8.
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    // A pointer to member lets each row choose the field it changes, so all four go through the
    // same steps.
    std::string ClaimedIssue::*field;
    // The `s` literals keep their length, NUL included; built from a plain literal the string
    // would end at the first NUL and the row would test nothing.
    std::string text;
    // The piece of the prompt around the changed field. Each control character becomes one U+FFFD
    // and the text after it stays: ESC is replaced but its "[2J" remains. Tab, carriage return and
    // line feed are kept, and so is the byte 0x7f.
    std::string shown;
  } cases[] = {
      {"title", &ClaimedIssue::title, "Add\0 dark mode"s, "Title: Add" + fffd + " dark mode\n"},
      {"body", &ClaimedIssue::body, "Users want\0 a\x1b[2J dark\ttheme.\r\nThanks"s,
       "\n\nUsers want" + fffd + " a" + fffd + "[2J dark\ttheme.\r\nThanks\n\n"},
      {"id", &ClaimedIssue::issue_id, "iss\0_42"s, "Issue: iss" + fffd + "_42\n"},
      {"URL", &ClaimedIssue::url, "https://x/\x01\x7f"s, "URL: https://x/" + fffd + "\x7f\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts again from the sample, so that only the row's own field differs.
    issue = sample_issue();
    issue.*c.field = c.text;
    // Otherwise a run that recorded nothing would be judged by the arguments of the row before.
    fs::remove(root / "args");
    auto outcome = run("claude", fake("claude", "printf 'DONE'\n"));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(describe(*outcome), done("DONE"));
    const auto args = test::read_recorded_arguments(root / "args");
    ASSERT_FALSE(args.empty());
    const std::string& prompt = args.back();
    // The replacing is already done in build_prompt, so what the agent receives is exactly its
    // result and nothing is lost on the way to the program.
    EXPECT_EQ(prompt, build_prompt(issue));
    EXPECT_NE(prompt.find(c.shown), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find('\0'), std::string::npos);
    // A NUL passed on would cut the argument at that place, and the agent would never see the
    // marker rules its answer is judged by.
    EXPECT_TRUE(prompt.ends_with("unless you verified that the issue is already satisfied.")) << prompt;
  }
}

}  // namespace
}  // namespace zun::supervisor

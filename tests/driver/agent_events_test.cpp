// The event-stream reader: results, usage, errors and action lines of both agents,
// fed in pieces the way a pipe delivers them.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "driver/agent_events.h"
#include "support/thread.h"

namespace zun::driver {
namespace {

// Feeds `stream` in chunks of `chunk` bytes, then ends it.
AgentEventReader read_all(EventFormat format, const std::string& stream, std::size_t chunk = 7,
                          EventReaderLimits limits = {}) {
  // The second argument is the folder the agent works in; paths below it are shown relative to it
  // in the action lines.
  AgentEventReader reader(format, "/work/tree", limits);
  // The last piece may be shorter, since substr stops at the end. The chunk size must not be 0, or
  // the loop would never move on.
  for (std::size_t i = 0; i < stream.size(); i += chunk) reader.feed(std::string_view(stream).substr(i, chunk));
  reader.finish();
  return reader;
}

// Copies the actions into a vector, so they can be compared with a literal list and printed on
// failure.
std::vector<std::string> actions_of(const AgentEventReader& reader) {
  return {reader.actions().begin(), reader.actions().end()};
}

// The message msg_2 comes in two events that repeat the same usage, and msg_3 has no usage. The
// expected totals depend on both.
const std::string kClaudeRun =
    R"({"type":"system","subtype":"init","cwd":"/work/tree","session_id":"s"})"
    "\n"
    R"({"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Let me look.\nMore."},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/work/tree/src/app.ts"}}],"usage":{"input_tokens":10,"cache_read_input_tokens":5,"output_tokens":1}}})"
    "\n"
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"…"}]}})"
    "\n"
    R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"tool_use","id":"t2","name":"Edit","input":{"file_path":"/work/tree/src/app.ts"}}],"usage":{"input_tokens":20,"output_tokens":2}}})"
    "\n"
    R"({"type":"assistant","message":{"id":"msg_2","content":[{"type":"tool_use","id":"t3","name":"Bash","input":{"command":"npm test\necho done"}}],"usage":{"input_tokens":20,"output_tokens":2}}})"
    "\n"
    R"({"type":"assistant","message":{"id":"msg_3","content":[{"type":"tool_use","id":"t4","name":"Write","input":{"file_path":"/elsewhere/x.md"}},{"type":"tool_use","id":"t5","name":"Grep","input":{"pattern":"TODO"}},{"type":"tool_use","id":"t6","name":"Skill","input":{}}]}})"
    "\n";

// Left without a final line feed on purpose, so the reader sees this line complete only when the
// stream is ended.
const std::string kClaudeResult =
    R"({"type":"result","subtype":"success","is_error":false,"num_turns":12,"duration_ms":4200,"total_cost_usd":0.41,"result":"DONE\n\nAdded dark mode.","usage":{"input_tokens":30000,"cache_creation_input_tokens":1000,"cache_read_input_tokens":5000,"output_tokens":2000}})";

TEST(AgentEvents, ClaudeStreamGivesActionsUsageSoFarAndTheResult) {
  // One byte at a time, pieces that split events at odd places, and pieces larger than many lines
  // must all give the same result.
  for (std::size_t chunk : {1u, 7u, 4096u}) {
    auto reader = read_all(EventFormat::ClaudeStream, kClaudeRun, chunk);
    // Text and commands are cut to their first line. A path inside the work folder loses that
    // folder, /elsewhere/x.md stays whole, and a tool without a wording of its own is named
    // plainly.
    EXPECT_EQ(actions_of(reader), (std::vector<std::string>{"Let me look.", "Read src/app.ts", "Edited src/app.ts",
                                                            "Ran `npm test`", "Wrote /elsewhere/x.md",
                                                            "Searched for TODO", "Used Skill"}))
        << chunk;
    EXPECT_EQ(reader.last_result(), nullptr);
    EXPECT_EQ(reader.result_text(), std::nullopt);
    // One turn per assistant message, whatever the number of its content events.
    supervisor::RunUsage so_far;
    so_far.turns = 3;
    // 10 plus 5 cached for msg_1, and 20 counted once for msg_2. Counting both events of msg_2
    // would give 55.
    so_far.input_tokens = 35;
    so_far.cached_input_tokens = 5;
    so_far.output_tokens = 3;
    EXPECT_EQ(reader.usage(), so_far) << chunk;
  }

  // The result line without a final line feed is read at the end.
  auto reader = read_all(EventFormat::ClaudeStream, kClaudeRun + kClaudeResult);
  ASSERT_NE(reader.last_result(), nullptr);
  EXPECT_EQ(reader.last_result()->at("num_turns"), 12);
  EXPECT_EQ(reader.result_text(), "DONE\n\nAdded dark mode.");
  EXPECT_EQ(reader.last_error(), std::nullopt);
  supervisor::RunUsage final_usage;
  // The totals of the result event replace those counted so far: 12 turns, not the 3 messages seen
  // in the stream.
  final_usage.turns = 12;
  // Fresh, cache-writing and cache-reading tokens together: 30000 + 1000 + 5000. The cached 5000
  // are reported on their own as well.
  final_usage.input_tokens = 36000;
  final_usage.cached_input_tokens = 5000;
  final_usage.output_tokens = 2000;
  final_usage.cost_usd = 0.41;
  EXPECT_EQ(reader.usage(), final_usage);
}

TEST(AgentEvents, ClaudeResultCases) {
  struct Case {
    const char* name;
    std::string stream;
    std::optional<std::string> text;
    std::optional<std::string> error;
  };
  // An error result takes its message from the result text, or from the subtype when there is no
  // text. Lines that are not complete JSON are passed over without harm to the next one, and a
  // carriage return before the line feed is accepted.
  const Case cases[] = {
      {"the last result wins",
       R"({"type":"result","result":"first"})"
       "\n"
       R"({"type":"result","result":"DONE"})"
       "\n",
       "DONE", std::nullopt},
      {"result not a string", R"({"type":"result","result":5})", std::nullopt, std::nullopt},
      {"error result", R"({"type":"result","is_error":true,"subtype":"error_during_execution","result":"API Error: 529"})",
       "API Error: 529", "API Error: 529"},
      {"error result without text", R"({"type":"result","is_error":true,"subtype":"error_max_turns"})", std::nullopt,
       "error_max_turns"},
      {"plain text is no event", "DONE\n\nAll good.\n", std::nullopt, std::nullopt},
      {"broken JSON line skipped",
       "{\"type\":\"result\",\n"
       R"({"type":"result","result":"ok"})",
       "ok", std::nullopt},
      {"carriage returns", "{\"type\":\"result\",\"result\":\"DONE\"}\r\n", "DONE", std::nullopt},
  };
  for (const auto& c : cases) {
    // Pieces of 3 bytes split even the short events, and at times the carriage return from its
    // line feed.
    auto reader = read_all(EventFormat::ClaudeStream, c.stream, 3);
    EXPECT_EQ(reader.result_text(), c.text) << c.name;
    EXPECT_EQ(reader.last_error(), c.error) << c.name;
  }
}

TEST(AgentEvents, CodexTurnsAreSummedAndErrorsKept) {
  const std::string stream =
      R"({"type":"thread.started","thread_id":"t"})"
      "\n"
      R"({"type":"turn.started"})"
      "\n"
      R"({"type":"item.started","item":{"id":"i1","type":"command_execution","command":"/bin/bash -lc 'npm test'","exit_code":null}})"
      "\n"
      R"({"type":"item.completed","item":{"id":"i1","type":"command_execution","command":"/bin/bash -lc 'npm test'","exit_code":1}})"
      "\n"
      R"({"type":"item.completed","item":{"id":"i2","type":"file_change","changes":[{"path":"/work/tree/src/a.ts","kind":"update"},{"path":"/work/tree/b.ts","kind":"add"},{"path":"c.ts","kind":"delete"}]}})"
      "\n"
      R"({"type":"item.completed","item":{"id":"i3","type":"command_execution","command":"/bin/bash -lc 'echo '\\''hi'\\'''","exit_code":0}})"
      "\n"
      R"({"type":"item.completed","item":{"id":"i4","type":"reasoning","text":"thinking"}})"
      "\n"
      R"({"type":"item.completed","item":{"id":"i5","type":"agent_message","text":"DONE\n\nFixed."}})"
      "\n"
      R"({"type":"turn.completed","usage":{"input_tokens":300,"cached_input_tokens":50,"output_tokens":40}})"
      "\n"
      R"({"type":"turn.completed","usage":{"input_tokens":100,"cached_input_tokens":0,"output_tokens":10}})"
      "\n";
  auto reader = read_all(EventFormat::CodexJson, stream, 5);
  // A started command gives no line, a completed one does, and its exit code is shown when it is
  // not 0. One file change event yields a line per changed file, and reasoning yields none.
  EXPECT_EQ(actions_of(reader), (std::vector<std::string>{"Ran `npm test` (exit 1)", "Edited src/a.ts", "Created b.ts",
                                                          "Deleted c.ts", "Ran `echo 'hi'`", "DONE"}));
  supervisor::RunUsage usage;
  // The two completed turns are added up: 300 + 100 input, 50 + 0 cached and 40 + 10 output
  // tokens.
  usage.turns = 2;
  usage.input_tokens = 400;
  usage.cached_input_tokens = 50;
  usage.output_tokens = 50;
  EXPECT_EQ(reader.usage(), usage);
  EXPECT_EQ(reader.last_error(), std::nullopt);
  EXPECT_EQ(reader.last_result(), nullptr);

  auto failed = read_all(EventFormat::CodexJson,
                         R"({"type":"error","message":"stream disconnected"})"
                         "\n"
                         R"({"type":"turn.failed","error":{"message":"You've hit your usage limit."}})"
                         "\n");
  // The later error replaces the earlier one about the stream.
  EXPECT_EQ(failed.last_error(), "You've hit your usage limit.");
  // A failed turn still counts as a turn; the plain error event does not. With no usage reported
  // the tokens stay unset instead of 0.
  EXPECT_EQ(failed.usage().turns, 1u);
  EXPECT_EQ(failed.usage().input_tokens, std::nullopt);
}

TEST(AgentEvents, MemoryStaysBounded) {
  EventReaderLimits limits;
  limits.max_line = 1000;
  limits.raw_head = 64;
  limits.actions = 3;
  limits.action_chars = 20;
  std::string stream;
  // Two messages more than the limit of 3 actions, so the oldest two, 0 and 1, must have been
  // dropped.
  for (int i = 0; i < 5; ++i)
    stream += R"({"type":"assistant","message":{"id":"m)" + std::to_string(i) +
              R"(","content":[{"type":"text","text":"message number )" + std::to_string(i) +
              R"( is much longer than twenty characters"}]}})"
              "\n";
  // A line over the limit is skipped whole, even a result event.
  stream += R"({"type":"result","result":")" + std::string(2000, 'x') + "\"}\n";
  // An ordinary result straight after the oversized line shows that reading resumes at the next
  // line.
  stream += R"({"type":"result","result":"DONE"})";
  auto reader = read_all(EventFormat::ClaudeStream, stream, 100, limits);
  // The ellipsis counts towards the limit: "message number 2 is" has 19 characters and the
  // ellipsis makes 20.
  EXPECT_EQ(actions_of(reader), (std::vector<std::string>{"message number 2 is\u2026", "message number 3 is\u2026",
                                                          "message number 4 is\u2026"}));
  EXPECT_EQ(reader.lines_skipped(), 1u);
  EXPECT_EQ(reader.result_text(), "DONE");
  EXPECT_EQ(reader.raw_head().size(), 64u);
  // The stream is longer than the 64 bytes kept, so the head is not the whole output.
  EXPECT_FALSE(reader.raw_complete());
}

// `levels` arrays, one inside the other: "[[[…]]]".
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Runs `body` on a thread with macOS's default stack for secondary threads.
void on_small_stack(const std::function<void()>& body) {
  // 512 shifted by 10 is 524288 bytes, or 512 KiB. Code that recursed once per level would run out
  // of stack here far sooner than on a main thread.
  auto thread = platform::start_thread(body, std::size_t{512} << 10);
  ASSERT_TRUE(thread) << thread.error();
  // Joining before the return keeps the caller's locals alive for as long as the body uses them by
  // reference.
  thread->join();
}

TEST(AgentEvents, DeeplyNestedValuesAreNeverBuilt) {
  // Both depths are over the reader's limit; the larger one makes any recursion per level costly.
  for (const std::size_t levels : {std::size_t{5000}, std::size_t{100000}}) {
    SCOPED_TRACE(levels);
    const std::string deep = nested(levels);
    // A result, a tool call and a Codex item, each holding the deep value, then an
    // ordinary event of each agent.
    const std::string claude_stream =
        R"({"type":"result","result":"DONE","deep":)" + deep + "}\n" +
        R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","name":"Write",)"
        R"("input":{"file_path":"/work/tree/a.ts","deep":)" +
        deep + "}}]}}\n" +
        R"({"type":"assistant","message":{"id":"m2","content":[{"type":"text","text":"Shallow."}]}})";
    // Apart from the deep member these events are ordinary ones that would give an action or an
    // error, so their absence below shows that they were dropped whole.
    const std::string codex_stream =
        R"({"type":"item.completed","item":{"type":"agent_message","text":"Deep.","deep":)" + deep + "}}\n" +
        R"({"type":"turn.failed","error":{"message":"limit","deep":)" + deep + "}}\n" +
        R"({"type":"item.completed","item":{"type":"agent_message","text":"Shallow."}})";
    on_small_stack([&] {
      auto claude = read_all(EventFormat::ClaudeStream, claude_stream, 4096);
      EXPECT_EQ(claude.last_result(), nullptr);
      EXPECT_EQ(actions_of(claude), std::vector<std::string>{"Shallow."});
      auto codex = read_all(EventFormat::CodexJson, codex_stream, 4096);
      EXPECT_EQ(actions_of(codex), std::vector<std::string>{"Shallow."});
      // The failed turn carried a message, but it went with the rest of its event.
      EXPECT_EQ(codex.last_error(), std::nullopt);
      // Not even as the whole output of a run that printed no events.
      EXPECT_TRUE(parse_agent_json(deep).is_discarded());
    });
  }
}

TEST(AgentEvents, NestingUpToTheLimitIsRead) {
  // The event object is the first level; brackets inside strings do not count.
  const std::string inside = nested(kMaxEventDepth - 1);
  // The event object and the arrays inside it add up to exactly kMaxEventDepth. The four brackets
  // in the text would push it over if they were counted.
  const std::string at_limit = R"({"type":"result","result":"DONE [[{{","deep":)" + inside + "}";
  // One more array around the same value makes it a single level too deep, and the whole event is
  // lost, result included.
  const std::string over = R"({"type":"result","result":"DONE","deep":[)" + inside + "]}";
  EXPECT_EQ(read_all(EventFormat::ClaudeStream, at_limit).result_text(), "DONE [[{{");
  EXPECT_EQ(read_all(EventFormat::ClaudeStream, over).result_text(), std::nullopt);
  // An escaped quote does not end a string, an escaped backslash does not escape it.
  const std::string brackets(100, '[');
  // The text starts with an escaped quote and ends with an escaped backslash. Taking that first
  // quote as the end of the string would count the 100 brackets as nesting; taking the last
  // backslash as an escape would miss the closing quote.
  const std::string escapes = R"({"type":"result","result":"\")" + brackets + R"(\\"})";
  EXPECT_EQ(read_all(EventFormat::ClaudeStream, escapes).result_text(), "\"" + brackets + "\\");
}

TEST(AgentEvents, ShellCommandLines) {
  // The shell wrapper and its quotes are removed, whether single or double. A bare command is
  // trimmed, and of several lines the first is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"/bin/bash -lc 'npm test'", "npm test"},
      {"bash -lc \"make check\"", "make check"},
      {"  ls -la  ", "ls -la"},
      {"/bin/bash -lc 'cd a && make\nmake install'", "cd a && make"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(shell_command_line(in), out) << in;
}

}  // namespace
}  // namespace zun::driver

// Incremental reader of the agents' JSON event lines.
#include "driver/agent_events.h"

#include <utility>

#include "support/text.h"

namespace zun::driver {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Negative numbers, fractions and other types count as absent, not as zero. Even 12.0 is refused,
// since the parser stores it as a floating-point value.
std::optional<std::uint64_t> count_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The parser stores non-negative integers as unsigned, so this serves values that were built
  // from signed ones.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> amount_member(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double value = it->get<double>();
  // Written as a negated comparison so that NaN fails it as well as negative amounts.
  if (!(value >= 0)) return std::nullopt;
  return value;
}

// A missing member, one of another type and a value that is no object all read as an empty string;
// callers cannot tell these from a member that is really empty.
std::string string_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Claude Code's message usage: input counts cache reads and writes too.
supervisor::RunUsage claude_usage(const json& usage) {
  supervisor::RunUsage out;
  if (!usage.is_object()) return out;
  // With 10 input tokens, 200 written to the cache and 3000 read from it, the input is 3210, and
  // the cached figure of 3000 is a part of it, not an addition. Without `input_tokens` the input
  // stays unset, even if the cache counts are there.
  if (auto input = count_member(usage, "input_tokens")) {
    std::uint64_t total = *input;
    if (auto created = count_member(usage, "cache_creation_input_tokens")) total += *created;
    if (auto read = count_member(usage, "cache_read_input_tokens")) total += *read;
    out.input_tokens = total;
  }
  out.cached_input_tokens = count_member(usage, "cache_read_input_tokens");
  out.output_tokens = count_member(usage, "output_tokens");
  return out;
}

// One line for people: control characters and runs of white space become one
// space, cut to `limit` characters with an ellipsis.
std::string one_line(std::string_view raw, std::size_t limit) {
  const std::string decoded = text::from_utf8_lossy(raw);
  std::string out;
  bool space = false;
  // The bytes are taken as unsigned: as signed chars, those of a multi-byte character would be
  // negative, fall below 0x20 and turn into spaces.
  for (unsigned char c : decoded) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      // The space is only remembered here and written before the next visible character. Leading
      // white space is dropped because `out` is still empty, trailing white space because no
      // character follows.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += static_cast<char>(c);
  }
  if (text::char_count(out) <= limit) return out;
  // Keep whole characters only.
  std::size_t chars = 0, i = 0;
  // One character is left for the ellipsis: with a limit of 160, a longer line keeps 159
  // characters and gets the mark as its last.
  while (i < out.size() && chars < limit - 1) {
    // Steps over the lead byte, then over the continuation bytes (10xxxxxx), so "é" advances two
    // bytes and counts as one character.
    ++i;
    while (i < out.size() && (static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return out.substr(0, i) + "\u2026";
}

// Whether the arrays and objects of a JSON text nest deeper than `limit`, strings
// skipped. Exact for valid JSON; a text that is not JSON fails to parse anyway.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 64, the 64th open bracket passes and the 65th ends the scan at once.
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth is unsigned; the check above keeps a stray closing bracket from wrapping it
      // round to a huge number.
      --depth;
    }
  }
  return false;
}

std::string first_line(std::string_view text_in) {
  // Leading white space goes first, so a text that opens with blank lines gives its first line
  // with content. Without a line feed, the whole rest is the line.
  std::string_view rest = text::trim_start(text_in);
  return std::string(rest.substr(0, rest.find('\n')));
}

}  // namespace

json parse_agent_json(std::string_view text) {
  // The depth check has to come before the parse, since it is what bounds the nesting of the value
  // that gets built. Both refusals look alike to the caller: a discarded value, no exception.
  if (nests_deeper_than(text, kMaxEventDepth)) return json(json::value_t::discarded);
  return json::parse(text, nullptr, false);
}

std::string shell_command_line(std::string_view command) {
  std::string_view rest = text::trim(command);
  // "/bin/bash -lc 'cmd'" as Codex reports its shell calls.
  for (std::string_view shell : {"/bin/bash -lc ", "bash -lc ", "/bin/sh -c ", "sh -c ", "/bin/zsh -lc ", "zsh -lc "}) {
    if (!rest.starts_with(shell)) continue;
    std::string_view quoted = rest.substr(shell.size());
    // The closing quote is looked for at the end of the whole command, before it is cut to its
    // first line, because a script of several lines has it on the last one.
    if (quoted.size() >= 2 && quoted.front() == '\'' && quoted.back() == '\'') {
      std::string inner(quoted.substr(1, quoted.size() - 2));
      // sh's way of writing a single quote inside single quotes.
      std::string unquoted;
      for (std::size_t i = 0; i < inner.size(); ++i) {
        // The shell writes echo 'hi' inside single quotes as echo '\''hi'\''. Each four-character
        // group becomes one quote; the loop's own increment adds the fourth step to the three
        // taken here.
        if (inner.compare(i, 4, "'\\''") == 0) {
          unquoted += '\'';
          i += 3;
        } else {
          unquoted += inner[i];
        }
      }
      return first_line(unquoted);
    }
    // Only the outer double quotes come off; backslash escapes inside stay as they were written.
    if (quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"')
      return first_line(quoted.substr(1, quoted.size() - 2));
  }
  // Reached without a known wrapper, or when what follows it is not quoted: `bash -lc ls` is shown
  // as it stands.
  return first_line(rest);
}

AgentEventReader::AgentEventReader(EventFormat format, fs::path worktree, EventReaderLimits limits)
    : format_(format), worktree_(std::move(worktree)), limits_(limits) {}

bool AgentEventReader::feed(std::string_view bytes) {
  // The head fills independently of the line reading below, so it also holds output that is no
  // event. Output that fits the room exactly leaves it complete; the first byte beyond clears the
  // flag for good.
  if (raw_head_.size() < limits_.raw_head) {
    const std::size_t room = limits_.raw_head - raw_head_.size();
    raw_head_.append(bytes.substr(0, room));
    if (bytes.size() > room) raw_complete_ = false;
  } else if (!bytes.empty()) {
    raw_complete_ = false;
  }

  bool changed = false;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!skipping_line_) {
      // A line of exactly `max_line` bytes is still read. Past that, the part gathered so far is
      // freed at once, and further pieces are ignored until the line feed.
      if (line_.size() + piece.size() > limits_.max_line) {
        skipping_line_ = true;
        line_.clear();
        line_.shrink_to_fit();
      } else {
        line_.append(piece);
      }
    }
    // The unfinished piece stays in `line_`, and the next call continues it; an event may arrive
    // split at any byte.
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    if (skipping_line_) {
      // A long line is counted when it ends, not when it crosses the limit, so it counts once
      // however many pieces it came in.
      ++lines_skipped_;
      skipping_line_ = false;
    } else {
      // `|=` still calls take_line when an earlier line has already reported a change; a
      // short-circuiting `||` would lose events.
      changed |= take_line(line_);
    }
    line_.clear();
    // A long line's buffer is not kept for the rest of the run.
    if (line_.capacity() > (64u << 10)) line_.shrink_to_fit();
  }
  return changed;
}

// Clears the line state on the way out, so a second call finds nothing and answers false.
bool AgentEventReader::finish() {
  bool changed = false;
  if (skipping_line_) {
    ++lines_skipped_;
  } else if (!line_.empty()) {
    changed = take_line(line_);
  }
  skipping_line_ = false;
  line_.clear();
  line_.shrink_to_fit();
  return changed;
}

bool AgentEventReader::take_line(std::string_view line) {
  line = text::trim(line);
  // Plain output between the events is turned away here by its first character, without a parse.
  if (line.empty() || line.front() != '{') return false;
  json event = parse_agent_json(line);
  if (event.is_discarded() || !event.is_object()) return false;
  return format_ == EventFormat::ClaudeStream ? claude_event(event) : codex_event(event);
}

std::optional<std::string> AgentEventReader::result_text() const {
  if (!last_result_) return std::nullopt;
  const auto it = last_result_->find("result");
  if (it == last_result_->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A Claude Code result event replaces the streamed figures and is not added to them, since both
// describe the same messages. If it carries no usage, the token counts stay unset and the streamed
// ones are not used instead.
supervisor::RunUsage AgentEventReader::usage() const {
  if (format_ == EventFormat::CodexJson) return codex_turns_;
  if (!last_result_) return streamed_;
  const json& result = *last_result_;
  supervisor::RunUsage out;
  if (auto it = result.find("usage"); it != result.end()) out = claude_usage(*it);
  out.turns = count_member(result, "num_turns");
  out.cost_usd = amount_member(result, "total_cost_usd");
  return out;
}

void AgentEventReader::add_action(std::string line) {
  line = one_line(line, limits_.action_chars);
  // Without the zero check, a limit of no actions would match the empty deque's size below and pop
  // from it.
  if (line.empty() || limits_.actions == 0) return;
  if (actions_.size() == limits_.actions) actions_.pop_front();
  actions_.push_back(std::move(line));
}

std::string AgentEventReader::shown_path(const json& value) const {
  if (!value.is_string()) return "a file";
  const std::string path = value.get<std::string>();
  if (!worktree_.empty()) {
    const fs::path p(path);
    // A comparison of the path texts alone: the file need not exist, and symbolic links are not
    // followed. Under the worktree /w, /w/src/a.ts becomes src/a.ts, while /etc/hosts would start
    // with ".." and is shown in full.
    const fs::path relative = p.lexically_relative(worktree_);
    if (p.is_absolute() && !relative.empty() && *relative.begin() != "..") return relative.generic_string();
  }
  return path;
}

bool AgentEventReader::claude_event(const json& event) {
  const std::string type = string_member(event, "type");
  if (type == "result") {
    last_result_ = event;
    const auto is_error = event.find("is_error");
    if (is_error != event.end() && is_error->is_boolean() && is_error->get<bool>()) {
      std::string message = string_member(event, "result");
      // An error without a result text is named by its subtype.
      last_error_ = message.empty() ? string_member(event, "subtype") : message;
    }
    return true;
  }
  if (type != "assistant") return false;
  const auto message = event.find("message");
  if (message == event.end() || !message->is_object()) return false;
  bool changed = false;
  const std::string id = string_member(*message, "id");
  // Consecutive events may carry the same message id, and their usage must count once: ids m1, m1,
  // m2 make two turns. A message without an id counts each time. After a result event the sum is
  // left alone, as usage() no longer reads it.
  if (!last_result_ && (id.empty() || id != last_message_id_)) {
    if (!id.empty()) last_message_id_ = id;
    supervisor::RunUsage turn;
    if (auto usage = message->find("usage"); usage != message->end()) turn = claude_usage(*usage);
    turn.turns = 1;
    streamed_ += turn;
    changed = true;
  }
  const auto content = message->find("content");
  // Answers `changed`, not false, because the usage may have grown although there is no content to
  // show.
  if (content == message->end() || !content->is_array()) return changed;
  for (const json& block : *content) {
    if (!block.is_object()) continue;
    const std::string kind = string_member(block, "type");
    if (kind == "text") {
      add_action(first_line(string_member(block, "text")));
      changed = true;
    } else if (kind == "tool_use") {
      const std::string name = string_member(block, "name");
      static const json kNoInput = json::object();
      const auto given = block.find("input");
      const json& input = given != block.end() && given->is_object() ? *given : kNoInput;
      // Gives a reference, so a missing key needs a null value that outlives the call. shown_path
      // turns that null into "a file", which makes the line "Read a file".
      const auto member = [&](const char* key) -> const json& {
        static const json kNone;
        const auto it = input.find(key);
        return it != input.end() ? *it : kNone;
      };
      if (name == "Read")
        add_action("Read " + shown_path(member("file_path")));
      else if (name == "Write")
        add_action("Wrote " + shown_path(member("file_path")));
      else if (name == "Edit" || name == "MultiEdit")
        add_action("Edited " + shown_path(member("file_path")));
      else if (name == "NotebookEdit")
        add_action("Edited " + shown_path(member("notebook_path")));
      else if (name == "Bash")
        add_action("Ran `" + shell_command_line(string_member(input, "command")) + "`");
      else if (name == "Glob" || name == "Grep")
        add_action("Searched for " + string_member(input, "pattern"));
      else if (name == "WebFetch")
        add_action("Fetched " + string_member(input, "url"));
      else if (name == "WebSearch")
        add_action("Searched the web for " + string_member(input, "query"));
      else if (name == "Task" || name == "Agent")
        add_action("Started a helper agent: " + string_member(input, "description"));
      else if (name == "TodoWrite")
        add_action("Updated its to-do list");
      else if (!name.empty())
        add_action("Used " + name);
      changed = true;
    }
  }
  return changed;
}

bool AgentEventReader::codex_event(const json& event) {
  const std::string type = string_member(event, "type");
  if (type == "turn.completed") {
    supervisor::RunUsage turn;
    turn.turns = 1;
    // Codex's input count is taken as it stands, with no cache counts added as claude_usage does.
    // A turn without usage still counts as a turn.
    if (auto usage = event.find("usage"); usage != event.end() && usage->is_object()) {
      turn.input_tokens = count_member(*usage, "input_tokens");
      turn.cached_input_tokens = count_member(*usage, "cached_input_tokens");
      turn.output_tokens = count_member(*usage, "output_tokens");
    }
    codex_turns_ += turn;
    return true;
  }
  if (type == "turn.failed") {
    // A failed turn adds one to the turns and no tokens.
    supervisor::RunUsage turn;
    turn.turns = 1;
    codex_turns_ += turn;
    if (auto error = event.find("error"); error != event.end()) {
      std::string message = string_member(*error, "message");
      if (!message.empty()) last_error_ = std::move(message);
    }
    return true;
  }
  if (type == "error") {
    std::string message = string_member(event, "message");
    if (!message.empty()) last_error_ = std::move(message);
    // The error is kept, but the answer is false: it tells of changes to actions or usage, and
    // neither has changed.
    return false;
  }
  if (type != "item.completed") return false;
  const auto item = event.find("item");
  if (item == event.end() || !item->is_object()) return false;
  const std::string kind = string_member(*item, "type");
  if (kind == "agent_message") {
    add_action(first_line(string_member(*item, "text")));
  } else if (kind == "command_execution") {
    std::string line = "Ran `" + shell_command_line(string_member(*item, "command")) + "`";
    // A zero exit code is left out; a failing test run reads "Ran `npm test` (exit 1)".
    if (auto code = item->find("exit_code"); code != item->end() && code->is_number_integer() && code->get<int>() != 0)
      line += " (exit " + std::to_string(code->get<int>()) + ")";
    add_action(std::move(line));
  } else if (kind == "file_change") {
    const auto changes = item->find("changes");
    if (changes == item->end() || !changes->is_array()) return false;
    // One event may name several files, and each gets its own action line, which can push older
    // lines out of the list.
    for (const json& change : *changes) {
      if (!change.is_object()) continue;
      const std::string how = string_member(change, "kind");
      const std::string verb = how == "add" ? "Created " : how == "delete" ? "Deleted " : "Edited ";
      // The key is checked first because `[]` on a const JSON object must not be given a missing
      // key.
      add_action(verb + shown_path(change.contains("path") ? change["path"] : json()));
    }
  } else if (kind == "web_search") {
    add_action("Searched the web for " + string_member(*item, "query"));
  } else if (kind == "mcp_tool_call") {
    add_action("Used " + string_member(*item, "server") + "." + string_member(*item, "tool"));
  } else {
    return false;
  }
  return true;
}

}  // namespace zun::driver

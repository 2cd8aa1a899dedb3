#pragma once
// Reads an agent's event stream as it arrives: Claude Code's `stream-json` lines and
// Codex's `--json` lines, one JSON object per line.
//
// Only what the run needs is held in memory, never the stream itself: the last
// Claude Code result event, Codex's last error message, the usage figures, a few
// recent action lines for people ("Read src/app.ts", "Ran `npm test`"), and the first
// bytes of the output for a program that printed no events at all. A line longer
// than `max_line` is skipped whole, and so is one holding a value nested deeper than
// kMaxEventDepth (the agent's log still receives every line).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "supervisor/run_figures.h"

namespace zun::driver {

enum class EventFormat { ClaudeStream, CodexJson };

struct EventReaderLimits {
  std::size_t max_line = 8u << 20;      // longest event line that is read
  std::size_t raw_head = 1u << 20;      // first bytes kept for the no-events fallback
  std::size_t actions = 50;             // recent action lines kept
  std::size_t action_chars = 160;       // longest action line, in characters
};

// Building, copying or comparing a JSON value recurses once per level of nesting: the
// agents' values are refused deeper than this, before anything is built.
inline constexpr std::size_t kMaxEventDepth = 64;

// `text` as one JSON value; a discarded value when it is no JSON or nests arrays and
// objects deeper than kMaxEventDepth. The depth is measured on the text first, without
// recursion, so a deeper value is never built.
nlohmann::json parse_agent_json(std::string_view text);

// One short line for people made of a command line: its first line, with a
// `bash -lc '…'` wrapper taken off.
std::string shell_command_line(std::string_view command);

class AgentEventReader {
 public:
  // `worktree`: paths under it are shown relative to it.
  explicit AgentEventReader(EventFormat format, std::filesystem::path worktree = {}, EventReaderLimits limits = {});

  // Takes the next bytes of standard output. Answers true when the recent actions or
  // the usage changed.
  bool feed(std::string_view bytes);
  // The output ended: a last line without a line feed is read too.
  bool finish();

  // Claude Code: the last event whose `type` is "result", or null.
  const nlohmann::json* last_result() const { return last_result_ ? &*last_result_ : nullptr; }
  // Claude Code: the last result event's `result` when it is a string.
  std::optional<std::string> result_text() const;
  // Codex: the message of the last `turn.failed` or `error` event. Claude Code: the
  // result of a last result event marked `is_error`.
  const std::optional<std::string>& last_error() const { return last_error_; }

  // Claude Code: the result event's figures, or while none has come the figures of
  // the assistant messages so far. Codex: every completed turn's usage, summed.
  supervisor::RunUsage usage() const;
  // Newest last.
  const std::deque<std::string>& actions() const { return actions_; }

  // The first bytes of standard output, and whether that is all of it.
  const std::string& raw_head() const { return raw_head_; }
  bool raw_complete() const { return raw_complete_; }
  std::uint64_t lines_skipped() const { return lines_skipped_; }

 private:
  bool take_line(std::string_view line);
  bool claude_event(const nlohmann::json& event);
  bool codex_event(const nlohmann::json& event);
  void add_action(std::string line);
  std::string shown_path(const nlohmann::json& value) const;

  EventFormat format_;
  std::filesystem::path worktree_;
  EventReaderLimits limits_;

  std::string line_;            // the line read so far
  bool skipping_line_ = false;  // the current line is over the limit
  std::string raw_head_;
  bool raw_complete_ = true;
  std::uint64_t lines_skipped_ = 0;

  std::optional<nlohmann::json> last_result_;
  std::optional<std::string> last_error_;
  std::deque<std::string> actions_;

  supervisor::RunUsage streamed_;  // Claude Code: the assistant messages' figures so far
  std::optional<std::string> last_message_id_;
  supervisor::RunUsage codex_turns_;
};

}  // namespace zun::driver

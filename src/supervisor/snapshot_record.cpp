/*
 * Converts the session record to JSON and back. Both written forms come from the same ordered tree
 * and differ only in white space. Reading has two stages: the parser builds a tree while
 * DuplicateGuard follows its events, then read_snapshot takes the fields out of the tree one by
 * one. A syntax error is therefore reported before a duplicate field, and a duplicate before a
 * missing or mistyped one.
 */
#include "supervisor/snapshot_record.h"

#include <array>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "support/json_fields.h"

namespace zun::supervisor {
namespace {

namespace fields = json_fields;
using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::array<std::string_view, 8> kSnapshotFields = {
    "phase", "sessionId", "currentIssue", "completedCount", "failedCount", "needsInputCount", "message", "items"};
constexpr std::array<std::string_view, 5> kItemFields = {"issueId", "title", "status", "issueUrl",
                                                       "pullRequestUrl"};
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys in the output; plain json would sort them by name.
ordered_json to_ordered(const SupervisorSnapshot& s) {
  ordered_json items = ordered_json::array();
  for (const SessionItem& item : s.items) {
    ordered_json entry = ordered_json::object();
    entry["issueId"] = item.issue_id;
    entry["title"] = item.title;
    entry["status"] = std::string(to_string(item.status));
    entry["issueUrl"] = item.issue_url;
    entry["pullRequestUrl"] = fields::text_or_null(item.pull_request_url);
    items.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["phase"] = s.phase;
  out["sessionId"] = fields::text_or_null(s.session_id);
  out["currentIssue"] = fields::text_or_null(s.current_issue);
  out["completedCount"] = s.completed_count;
  out["failedCount"] = s.failed_count;
  out["needsInputCount"] = s.needs_input_count;
  out["message"] = fields::text_or_null(s.message);
  out["items"] = std::move(items);
  return out;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& fields, std::string_view key) {
  for (std::string_view f : fields)
    if (f == key) return true;
  return false;
}

// Where in the document an object or array sits, as far as duplicate detection cares.
enum class Place { Root, Items, Item, Other };

// One object or array that is still open. last_key tells a starting array which field it belongs
// to, and seen collects record fields only, so repeated unknown keys never reach it.
struct Frame {
  bool is_object = false;
  Place place = Place::Other;
  std::string last_key;
  std::set<std::string> seen;
};

// Notes the first record field given twice in the snapshot or in one of its items, and
// skips its value. Keys the records do not have are ignored, duplicated or not.
class DuplicateGuard {
 public:
  // Keeps frames_ as the path from the root to the current event. For
  // {"items":[{"title":"a","title":"b"}]} the frames become Root, Items and Item; the second
  // "title" is already in that item's seen set, so duplicate_ becomes "title". Each item has its
  // own frame, so two items may both have a title.
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        Place place = Place::Other;
        if (frames_.empty())
          place = Place::Root;
        else if (!frames_.back().is_object && frames_.back().place == Place::Items)
          place = Place::Item;
        frames_.push_back(Frame{true, place, {}, {}});
        break;
      }
      case json::parse_event_t::array_start: {
        Place place = Place::Other;
        // Only an "items" array directly in the root holds records. The same key deeper down gives
        // Other, and so do the objects inside that array.
        if (!frames_.empty() && frames_.back().is_object && frames_.back().place == Place::Root &&
            frames_.back().last_key == "items")
          place = Place::Items;
        frames_.push_back(Frame{false, place, {}, {}});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        if (frames_.empty()) break;
        Frame& frame = frames_.back();
        frame.last_key = parsed.get<std::string>();
        const bool record_field = (frame.place == Place::Root && contains(kSnapshotFields, frame.last_key)) ||
                                  (frame.place == Place::Item && contains(kItemFields, frame.last_key));
        if (record_field && !frame.seen.insert(frame.last_key).second) {
          // The first duplicate is the one reported. Returning false drops this value without
          // stopping the parser, so a syntax error further on is still found.
          if (!duplicate_) duplicate_ = frame.last_key;
          return false;
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  }

  // "duplicate field `<key>`", when one was met.
  Status status() const {
    if (!duplicate_) return {};
    return fail("duplicate field `" + *duplicate_ + "`");
  }

 private:
  std::vector<Frame> frames_;
  std::optional<std::string> duplicate_;
};

// The spellings here must match to_string, or a recovery file written by this program could not be
// read back. There is no fallback for other texts, and the list in the error message has to grow
// with the enum.
Result<SessionItemStatus> read_status(const json& object, const std::string& where) {
  ZUN_TRY_LET(text, fields::text(object, "status", where));
  if (text == "running") return SessionItemStatus::Running;
  if (text == "done") return SessionItemStatus::Done;
  if (text == "failed") return SessionItemStatus::Failed;
  if (text == "needs_input") return SessionItemStatus::NeedsInput;
  return fail("unknown variant `" + text + "` for `status` in " + where +
              ", expected one of `running`, `done`, `failed`, `needs_input`");
}

Result<SessionItem> read_item(const json& value, const std::string& where) {
  ZUN_TRY(fields::expect_object(value, "an item object", where));
  SessionItem item;
  ZUN_TRY_LET(issue_id, fields::text(value, "issueId", where));
  ZUN_TRY_LET(title, fields::text(value, "title", where));
  ZUN_TRY_LET(status, read_status(value, where));
  ZUN_TRY_LET(issue_url, fields::text(value, "issueUrl", where));
  ZUN_TRY_LET(pull_request_url, fields::optional_text(value, "pullRequestUrl", where));
  return SessionItem{std::move(issue_id), std::move(title), status, std::move(issue_url),
                     std::move(pull_request_url)};
}

Result<std::uint32_t> read_counter(const json& root, const char* key) {
  ZUN_TRY_LET(n, fields::whole_number(root, key, kMaxCount));
  // The cast loses nothing, because kMaxCount, the largest 32-bit value, is the limit given for
  // the number.
  return static_cast<std::uint32_t>(n);
}

// The order of the reads decides which error is reported: when both "phase" and "items" are
// missing, the text names "phase".
Result<SupervisorSnapshot> read_snapshot(const json& root) {
  ZUN_TRY(fields::expect_object(root, "a snapshot object"));
  SupervisorSnapshot s;
  ZUN_TRY_LET(phase, fields::text(root, "phase"));
  s.phase = std::move(phase);
  ZUN_TRY_LET(session_id, fields::optional_text(root, "sessionId"));
  s.session_id = std::move(session_id);
  ZUN_TRY_LET(current_issue, fields::optional_text(root, "currentIssue"));
  s.current_issue = std::move(current_issue);
  ZUN_TRY_LET(completed, read_counter(root, "completedCount"));
  ZUN_TRY_LET(failed, read_counter(root, "failedCount"));
  ZUN_TRY_LET(needs_input, read_counter(root, "needsInputCount"));
  s.completed_count = completed;
  s.failed_count = failed;
  s.needs_input_count = needs_input;
  ZUN_TRY_LET(message, fields::optional_text(root, "message"));
  s.message = std::move(message);
  ZUN_TRY_LET(items, fields::array_of<SessionItem>(root, "items", read_item));
  s.items = std::move(items);
  return s;
}

// nlohmann's messages start with "[json.exception.<kind>.<id>] "; the rest is the description.
std::string describe(const nlohmann::json::exception& e) {
  std::string text = e.what();
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

std::string_view to_string(SessionItemStatus status) {
  switch (status) {
    case SessionItemStatus::Running:
      return "running";
    case SessionItemStatus::Done:
      return "done";
    case SessionItemStatus::Failed:
      return "failed";
    case SessionItemStatus::NeedsInput:
      return "needs_input";
  }
  // Reached only by a value outside the enum, since every enumerator returns above.
  return "running";
}

std::string to_compact_json(const SupervisorSnapshot& snapshot) {
  // An indent of -1 puts everything on one line. Bytes that are not valid UTF-8 are replaced; the
  // default handler would throw, and one broken title would make the whole snapshot impossible to
  // encode.
  return to_ordered(snapshot).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string to_pretty_json(const SupervisorSnapshot& snapshot) {
  // Replacing invalid bytes matters here too: persist_snapshot swallows an exception, so the file
  // would silently stop following the session.
  return to_ordered(snapshot).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<SupervisorSnapshot> parse_snapshot(std::string_view bytes) {
  DuplicateGuard guard;
  json root;
  try {
    // The parser takes its callback by value, so the lambda refers to the guard outside. A copied
    // guard would keep the duplicate to itself and status() below would find nothing.
    root = json::parse(bytes.begin(), bytes.end(), [&guard](int depth, json::parse_event_t event, json& parsed) {
      return guard(depth, event, parsed);
    });
  } catch (const nlohmann::json::exception& e) {
    return fail(describe(e));
  }
  // This must come before the fields are read: the tree kept the first value and dropped the
  // repeated one, so read_snapshot could not notice the duplicate.
  ZUN_TRY(guard.status());
  return read_snapshot(root);
}

}  // namespace zun::supervisor

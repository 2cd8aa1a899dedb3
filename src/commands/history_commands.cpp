// The session journal and agent logs, read from the data folder.
#include <limits>

#include <algorithm>

#include "answers/answers.h"
#include "commands/commands.h"
#include "supervisor/item_outcome.h"
#include "journal/history.h"

namespace zun::commands {
namespace {

constexpr std::string_view kRead = "read_zun_history";
constexpr std::string_view kLog = "read_agent_log";

// Missing and null give the default tail, while 0, -1 and 2.5 are refused. The value is read as
// signed first, so an unsigned number above the signed 64-bit maximum turns negative and is
// refused as well: 18446744073709551615 reads as -1.
std::uint64_t max_bytes_arg(const nlohmann::json& args) {
  const auto it = args.find("maxBytes");
  if (it == args.end() || it->is_null()) return journal::kDefaultLogTail;
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  throw ArgumentError{"invalid arguments for command " + std::string(kLog) +
                      ": key maxBytes must be a positive whole number"};
}

// How many of a session's issues the user stopped from this Mac (counted among its
// failed ones).
std::size_t stopped_by_user(const journal::HistoryRecord& record) {
  // The status alone does not tell who ended an issue, so the outcome line goes into the test too.
  return static_cast<std::size_t>(std::count_if(record.items.begin(), record.items.end(), [](const auto& item) {
    return supervisor::stopped_by_user(item.status, item.outcome_line);
  }));
}

}  // namespace

// A failure to list the journals fails the whole command. An entry that has no record is still
// listed with its summary, only without a stopped count.
Outcome list_zun_history(const nlohmann::json&, Context& context) {
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  ZUN_OUTCOME_LET(entries, journal::list_journals(data_folder));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    auto summary = journal::entry_json(entry);
    // Only a session with stopped issues says how many, so that every other listing
    // stays as it was.
    if (entry.record)
      if (const auto stopped = stopped_by_user(*entry.record); stopped > 0) summary["stoppedCount"] = stopped;
    list.push_back(std::move(summary));
  }
  return Succeeded{std::move(list)};
}

Outcome read_zun_history(const nlohmann::json& args, Context& context) {
  const std::string session_id = string_arg(args, kRead, "sessionId");
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  ZUN_OUTCOME_LET(record, journal::read_record(data_folder, session_id));
  // The answers come from the same data folder as the record and are handed to record_json along
  // with it. The lookup is not wrapped in ZUN_OUTCOME_LET, so it adds no failure of its own here.
  return Succeeded{journal::record_json(record, answers::lookup(data_folder))};
}

// The three arguments are read first, so a bad maxBytes is rejected before the data folder is
// resolved.
Outcome read_agent_log(const nlohmann::json& args, Context& context) {
  const std::string session_id = string_arg(args, kLog, "sessionId");
  const std::string issue_id = string_arg(args, kLog, "issueId");
  const std::uint64_t max_bytes = max_bytes_arg(args);
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  ZUN_OUTCOME_LET(tail, journal::read_agent_log(data_folder, session_id, issue_id, max_bytes));
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["text"] = std::move(tail.text);
  result["path"] = std::move(tail.path);
  // Size and truncation go along with the text so that a reader can tell a cut log from a complete
  // one.
  result["size"] = tail.size;
  result["truncated"] = tail.truncated;
  return Succeeded{std::move(result)};
}

}  // namespace zun::commands

// zun-velto-cli status and history: the sessions as the recovery file and the
// journal commands answer them.
#include "support/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "answers/answers.h"
#include "cli/terminal_text.h"
#include "cli/verbs.h"
#include "journal/history.h"
#include "session/data_folder_lock.h"
#include "supervisor/item_outcome.h"
#include "supervisor/run_figures.h"
#include "supervisor/session_driver.h"
#include "supervisor/snapshot.h"
#include "support/platform.h"

namespace zun::cli {
namespace {
namespace fs = std::filesystem;
using journal::HistoryItem;
using journal::HistoryRecord;
using supervisor::SupervisorSnapshot;

// Prints the last session from the recovery file and recent or named sessions from the journal, as
// JSON or as text. status_verb parses the snapshot and lays the journal record over it where one
// can be read; history_verb takes a list of summaries and reads the full record for each one it
// prints. Both text forms share print_header, counters, print_usage_total and print_item, so a
// change there shows in both verbs. A missing record is passed down as a null pointer, and the
// printers then leave out what only the journal knows.
constexpr std::size_t kDefaultHistoryCount = 10;

const std::string kNoSessionProcess = "No process on " + std::string(platform::kThisMachine) +
                                      " is running this session: the one that ran it ended before the session did.";

// Whether a process holds the data folder's session lock (when that cannot be told,
// it is taken to).
bool session_process_alive(const fs::path& data_folder) {
  // The result has two layers. No outer value means the holder could not be told and gives true;
  // an outer value with nothing in it means no process holds the lock and gives false.
  const auto holder = session::lock_holder(data_folder);
  return !holder || holder->has_value();
}

// What follows the verb, with --json taken out. The views in rest point into argv and copy
// nothing, so they must not outlive it.
struct Options {
  bool json = false;
  std::vector<std::string_view> rest;
};

Options read_options(const VerbCall& call) {
  Options options;
  // Starts at 2 because argv[1] is the verb itself. An unknown option is not refused here but
  // lands in rest, where each verb decides.
  for (int i = 2; i < call.argc; ++i) {
    const std::string_view arg = call.argv[i];
    if (arg == "--json")
      options.json = true;
    else
      options.rest.push_back(arg);
  }
  return options;
}

std::string status_words(std::string_view status) {
  if (status == "needs_input") return "needs input";
  return std::string(status);
}

// How many of a record's issues the user stopped (0 without a record).
std::uint32_t stopped_count(const HistoryRecord* record) {
  // Without a record, stopped issues cannot be told from failed ones, so the counters then show
  // them as failed.
  if (!record) return 0;
  return static_cast<std::uint32_t>(std::count_if(record->items.begin(), record->items.end(), [](const HistoryItem& item) {
    return supervisor::stopped_by_user(item.status, item.outcome_line);
  }));
}

// "1 done · 1 failed · 1 needs input"; issues the user stopped are counted apart from
// the failed ones ("… · 1 stopped · …") when there are any.
std::string counters(std::uint32_t done, std::uint32_t failed, std::uint32_t stopped, std::uint32_t needs_input) {
  // The two counts can come from different sources: in print_status, failed is from the snapshot
  // and stopped from the journal. The limit keeps the unsigned subtraction below from wrapping:
  // with failed 1 and stopped 2 the line reads 0 failed and 1 stopped.
  stopped = std::min(stopped, failed);
  return std::to_string(done) + " done · " + std::to_string(failed - stopped) + " failed · " +
         (stopped > 0 ? std::to_string(stopped) + " stopped · " : "") + std::to_string(needs_input) + " needs input";
}

// The session's state as printed: its phase, or "Done · 1 failed" for a done session
// with issues that failed (those the user stopped aside).
std::string state_words(std::string_view phase, std::uint32_t failed, std::uint32_t stopped) {
  // Uses the same limit as counters, for the same reason. A done session with 3 failed, 1 of them
  // stopped by the user, reads "Done · 2 failed"; with 1 failed and 1 stopped it stays "done".
  const std::uint32_t really_failed = failed - std::min(stopped, failed);
  if (phase != "done" || really_failed == 0) return std::string(phase);
  return "Done · " + std::to_string(really_failed) + " failed";
}

// The lines of one issue: status, repo#number and title, then why and where. A
// needs-input item's line is its question, followed by the answer waiting for it in
// `answers`.
void print_item(std::ostream& out, std::string_view status, const std::string& title, const HistoryItem* item,
                const std::string& issue_url, const std::string& session_id = {},
                const journal::AnswerLookup& answers = nullptr) {
  std::string words = status_words(item ? supervisor::outcome_word(status, item->outcome_line) : std::string(status));
  // Pads to 12 characters so titles line up: "needs input" has 11 and gets one space. A longer
  // word is kept whole, since resize never goes below its own length.
  words.resize(std::max<std::size_t>(words.size(), 12), ' ');
  out << "  " << terminal_text(words) << " ";
  if (item && !item->repo.empty()) out << terminal_text(item->repo) << "#" << item->number << "  ";
  out << terminal_text(title) << '\n';
  // Two leading spaces, the 12 characters of the status and one space after it make 15, so the
  // detail lines start under the title. Change these widths together.
  const std::string indent(15, ' ');
  // Without a journal entry only the issue's address is known beyond the title, so nothing further
  // is printed.
  if (!item) {
    out << indent << terminal_text(issue_url) << '\n';
    return;
  }
  // Tested on the raw status, not on the words made for printing, so it must be compared with the
  // underscore form.
  const bool needs_input = status == "needs_input";
  if (item->outcome_line)
    out << indent << (needs_input ? "Question: " : "") << terminal_text(*item->outcome_line) << '\n';
  if (item->continues) {
    out << indent << "Continues " << terminal_text(item->continues->session_id) << ": "
        << terminal_text(item->continues->question) << '\n';
  }
  if (item->continued_in) {
    out << indent << "Continued in " << terminal_text(item->continued_in->session_id);
    if (item->continued_in->outcome) out << ": " << terminal_text(*item->continued_in->outcome);
    out << '\n';
  }
  // An issue already continued shows that session instead of a waiting answer. The lookup may be
  // null, as it is by default, and is tested before it is called.
  if (needs_input && !item->continued_in && answers) {
    if (const auto answer = answers(session_id, item->issue_id))
      out << indent << "Answered: " << terminal_text(answer->text) << '\n';
  }
  if (item->check) out << indent << terminal_text(supervisor::check_line(*item->check)) << '\n';
  if (item->usage && !item->usage->empty()) out << indent << "Usage: " << supervisor::usage_line(*item->usage) << '\n';
  // A pull request takes the place of the worktree lines, so a worktree is mentioned only for an
  // issue that has none.
  if (item->pull_request_url) {
    out << indent << "Pull request: " << terminal_text(*item->pull_request_url) << '\n';
  } else if (item->worktree_path) {
    // The check runs at the time of printing because the journal keeps the path after the folder
    // is gone. Passing ec keeps a failing check from throwing.
    std::error_code ec;
    if (fs::is_directory(*item->worktree_path, ec)) {
      out << indent << "Worktree: " << terminal_text(*item->worktree_path);
      if (item->branch) out << " on branch " << terminal_text(*item->branch);
      out << '\n';
    } else {
      // Removed with its branch: neither is named as if it were still there.
      out << indent << "Worktree removed\n";
    }
  }
  if (item->log_path) {
    out << indent << "Log: " << terminal_text(*item->log_path) << (item->log_incomplete ? " (incomplete)" : "")
        << '\n';
  }
}

// "ZUN session <id> · <agent> · <phase>", the message, the start and end.
void print_header(std::ostream& out, const std::string& session_id, const HistoryRecord* record,
                  std::string_view phase, std::uint32_t failed, const std::optional<std::string>& message) {
  out << "ZUN session " << terminal_text(session_id);
  if (record) out << " · " << supervisor::agent_label(record->agent);
  out << " · " << terminal_text(state_words(phase, failed, stopped_count(record))) << (record && record->interrupted ? " (the app ended during it)" : "") << '\n';
  if (message) out << terminal_text(*message, true) << '\n';
  if (record) {
    out << "Started " << terminal_text(record->started_at);
    if (record->ended_at) out << " · ended " << terminal_text(*record->ended_at);
    out << '\n';
    if (!record->service.undelivered.empty())
      out << "Not yet delivered to zun.velto: " << terminal_text(journal::undelivered_text(record->service.undelivered))
          << " (sent at the next start or recovery)\n";
    if (record->journal_incomplete) out << "Part of this session could not be written to its journal.\n";
    for (const journal::OutageEntry& outage : record->service.outages) {
      out << "zun.velto was out of reach from " << terminal_text(outage.from) << " to " << terminal_text(outage.until)
          << " (" << outage.repeated << (outage.repeated == 1 ? " request" : " requests") << " repeated"
          << (outage.gave_up ? ", given up" : "") << "): " << terminal_text(outage.last_error) << '\n';
    }
  }
}

// "Usage: 14 turns · 52k tokens · $0.58" for the whole session, when any is known.
void print_usage_total(std::ostream& out, const HistoryRecord* record) {
  // Takes null so that print_status can call it without checking whether the journal was read.
  if (!record) return;
  const auto total = journal::session_usage(*record);
  if (total && !total->empty()) out << "Usage: " << supervisor::usage_line(*total) << '\n';
}

// A session's journal record through read_zun_history, the command the window reads
// it with.
Result<HistoryRecord> recorded_session(const std::string& session_id) {
  ZUN_TRY_LET(answer, run_command("read_zun_history", {{"sessionId", session_id}}));
  return journal::parse_record(answer);
}

// The status lines of the session the recovery file holds.
void print_status(const fs::path& data_folder, const SupervisorSnapshot& snapshot, const Result<HistoryRecord>& read) {
  // Points into read, which the caller keeps alive for the whole call. It is null when the journal
  // could not be read, and the snapshot then supplies the text by itself.
  const HistoryRecord* record = read ? &*read : nullptr;
  print_header(std::cout, snapshot.session_id.value_or("(no id)"), record, snapshot.phase, snapshot.failed_count,
               snapshot.message);
  // The recovery file goes on saying "running" when the process ends before the session does, so
  // the phase is checked against the session lock. If the holder cannot be told, nothing is
  // printed.
  if (snapshot.phase == "running" && !session_process_alive(data_folder)) std::cout << kNoSessionProcess << '\n';
  // Only errors that begin with these words are shown; others are passed over silently.
  // status_verb relies on this when the snapshot has no session id, as it then hands in an error
  // with empty text.
  if (!record && read.error().starts_with("The journal of ")) std::cout << terminal_text(read.error()) << '\n';
  std::cout << counters(snapshot.completed_count, snapshot.failed_count, stopped_count(record),
                        snapshot.needs_input_count)
            << '\n';
  print_usage_total(std::cout, record);
  const auto waiting = answers::lookup(data_folder);
  for (std::size_t i = 0; i < snapshot.items.size(); ++i) {
    const auto& item = snapshot.items[i];
    // Matching by position keeps two claims of the same issue apart, which a search by id would
    // mix up. Comparing the id as well means that lists that have drifted apart yield no entry
    // rather than another issue's details.
    const HistoryItem* recorded = nullptr;
    // Both lists hold one entry per claim, in the order of claiming.
    if (record && i < record->items.size() && record->items[i].issue_id == item.issue_id) recorded = &record->items[i];
    print_item(std::cout, supervisor::to_string(item.status), item.title, recorded, item.issue_url,
               snapshot.session_id.value_or(""), waiting);
  }
}

// One session of the history list: its summary as list_zun_history answers it.
void print_history_entry(const fs::path& data_folder, const nlohmann::ordered_json& summary) {
  const std::string session_id = summary.value("sessionId", "");
  // An unreadable journal takes up one entry with its reason, and the sessions after it are still
  // printed.
  if (summary.value("unreadable", false)) {
    std::cout << "The journal of " << session_id << " cannot be read: " << terminal_text(summary.value("reason", ""))
              << '\n';
    return;
  }
  // The summary supplies only the id; everything printed below comes from the full record. A
  // failed read is printed in the entry's place and does not change the exit code of the verb.
  const auto record = recorded_session(session_id);
  if (!record) {
    std::cout << terminal_text(record.error()) << '\n';
    return;
  }
  print_header(std::cout, record->session_id, &*record, record->phase, record->failed_count, record->message);
  std::cout << counters(record->completed_count, record->failed_count, stopped_count(&*record),
                        record->needs_input_count)
            << '\n';
  print_usage_total(std::cout, &*record);
  // Fetched once per session and then used for each of its issues.
  const auto waiting = answers::lookup(data_folder);
  for (const auto& item : record->items)
    print_item(std::cout, item.status, item.title, &item, item.issue_url, record->session_id, waiting);
}

}  // namespace

int status_verb(const VerbCall& call) {
  const Options options = read_options(call);
  if (!options.rest.empty()) return call.refuse();
  const auto data_folder = data_folder_or_report();
  if (!data_folder) return 1;
  const fs::path file = *data_folder / supervisor::kRecoveryFileName;
  const auto bytes = files::read_regular_file(file);
  // Two cases are kept apart: a failed read is an error and exits with 1, while a read that
  // succeeds but holds no bytes value, handled next, means no session has run and exits with 0.
  if (!bytes) {
    std::cerr << "zun-velto-cli: Could not read ZUN recovery state: " << bytes.error() << '\n';
    return 1;
  }
  if (!*bytes) {
    if (options.json)
      std::cout << R"({"session":null,"history":null})" << '\n';
    else
      std::cout << "No ZUN session has run on " << platform::kThisMachine << ".\n";
    return 0;
  }
  auto parsed = supervisor::parse_snapshot(**bytes);
  if (!parsed) {
    std::cerr << "zun-velto-cli: Could not read ZUN recovery state: " << parsed.error() << '\n';
    return 1;
  }
  const SupervisorSnapshot& snapshot = *parsed;
  if (options.json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The snapshot's JSON text is parsed again so that it is nested as an object; assigning the
    // text itself would store it as one quoted string.
    out["session"] = nlohmann::ordered_json::parse(supervisor::to_compact_json(snapshot));
    // Set first so that the key is present even when the snapshot has no session id or the command
    // fails; the output then still has both keys.
    out["history"] = nullptr;
    if (snapshot.session_id) {
      if (auto answer = run_command("read_zun_history", {{"sessionId", *snapshot.session_id}}))
        out["history"] = nlohmann::ordered_json::parse(*answer);
    }
    std::cout << dump(out) << '\n';
    return 0;
  }
  // Without an id there is no journal to ask for. The empty error stands for that case and
  // print_status prints nothing for it.
  const Result<HistoryRecord> record =
      snapshot.session_id ? recorded_session(*snapshot.session_id) : Result<HistoryRecord>(fail(""));
  print_status(*data_folder, snapshot, record);
  return 0;
}

// One recorded session, named by its id: its record as read_zun_history answers it.
static int one_session(const fs::path& data_folder, const std::string& session_id, bool json) {
  const nlohmann::json args = {{"sessionId", session_id}};
  if (json) return print_or_report("read_zun_history", args);
  // Run for its failure only: print_history_entry returns nothing, so an id that cannot be read
  // must be caught here to give exit code 1. The record is then read a second time for printing.
  if (!run_or_report("read_zun_history", args)) return 1;
  // The summary is made up of the id alone, so its "unreadable" field falls back to false and the
  // record is read.
  print_history_entry(data_folder, {{"sessionId", session_id}});
  return 0;
}

int history_verb(const VerbCall& call) {
  const Options options = read_options(call);
  std::size_t count = kDefaultHistoryCount;
  if (options.rest.size() > 1) return call.refuse();
  const auto data_folder = data_folder_or_report();
  if (!data_folder) return 1;
  if (options.rest.size() == 1) {
    const std::string_view text = options.rest[0];
    // The whole argument must be a number for it to count as N. "3" gives a count of 3; "3f" stops
    // at the f, and "0" or a number too large for the type fails the test as well, so these are
    // tried as session ids. Whatever is left in count then does not matter, because that branch
    // returns either way.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size() || count == 0) {
      // Not a count: the id of a recorded session.
      if (journal::read_record(*data_folder, std::string(text)))
        return one_session(*data_folder, std::string(text), options.json);
      std::cerr << "zun-velto-cli: N must be a positive whole number, or the id of a recorded session; " << call.usage
                << '\n';
      return 2;
    }
  }
  const auto answer = run_or_report("list_zun_history", nlohmann::json::object());
  if (!answer) return 1;
  auto list = nlohmann::ordered_json::parse(*answer);
  // Keeps the first entries and drops the rest: with 12 sessions and a count of 5, the last 7 go.
  // The size test is needed because begin() plus a count beyond the end would not be a valid
  // position.
  if (list.size() > count) list.erase(list.begin() + static_cast<std::ptrdiff_t>(count), list.end());
  if (options.json) {
    std::cout << dump(list) << '\n';
    return 0;
  }
  if (list.empty()) {
    std::cout << "No ZUN session is recorded on " << platform::kThisMachine << ".\n";
    return 0;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) std::cout << '\n';
    print_history_entry(*data_folder, list[i]);
  }
  return 0;
}

}  // namespace zun::cli

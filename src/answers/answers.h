#pragma once
// The answers people give to the questions of issues that ended needing input. They
// wait in the data folder's answers.json (replaced atomically, mode 0600) until a
// session takes one to continue its issue, in the worktree and on the branch the
// earlier session kept; an answer is used once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/history_record.h"
#include "supervisor/session_driver.h"
#include "support/result.h"

namespace zun::answers {

// The longest answer, in Unicode code points.
inline constexpr std::size_t kAnswerLimit = 8000;
// How much of the earlier report the continuation's prompt repeats.
inline constexpr std::size_t kEarlierReportLimit = 4000;

// One waiting answer as answers.json keeps it, keyed by (session_id, issue_id).
struct StoredAnswer {
  std::string session_id;
  std::string issue_id;
  std::string text;
  std::string saved_at;  // "2026-12-18T07:03:12Z"
  bool operator==(const StoredAnswer&) const = default;
};

// A waiting answer with the issue it answers, as the commands give it.
struct Answer {
  std::string session_id;
  std::string issue_id;
  std::string repo;
  std::uint64_t number = 0;
  std::string title;
  std::string question;
  std::string text;
  std::string saved_at;
  std::string worktree_path;
  std::string branch;
};

// <data folder>/answers.json
std::filesystem::path answers_file(const std::filesystem::path& data_folder);

// Every waiting answer, in the file's order; none when there is no file. A file that
// cannot be read or is no answers file is an error naming it ("The answers file <path>
// cannot be read: <why>"), and is left as it is.
Result<std::vector<StoredAnswer>> load(const std::filesystem::path& data_folder);

// Saves the answer to the question of `issue_id` in `session_id`, replacing one saved
// before (text and time). Refused, in this order: an empty or blank text ("Write an
// answer first."), one over kAnswerLimit ("An answer can be at most 8,000 characters;
// this one has 8,123."), a session the journal does not hold (the journal's error), an
// issue not in it, one that did not end needing input, one already continued, one
// whose worktree was removed.
Result<Answer> save(const std::filesystem::path& data_folder, const std::string& session_id,
                    const std::string& issue_id, const std::string& text);

// Takes the waiting answer out: "No answer to <issue> of <session> is waiting." when
// there is none.
Status withdraw(const std::filesystem::path& data_folder, const std::string& session_id, const std::string& issue_id);

// The waiting answers still usable (the issue still needs input, was not continued,
// and its worktree is there), oldest first.
Result<std::vector<Answer>> list(const std::filesystem::path& data_folder);

// The waiting answers as a journal lookup (none when the file cannot be read: the
// record is shown without them).
journal::AnswerLookup lookup(const std::filesystem::path& data_folder);

// The section that follows the prompt on every run of a continued issue.
std::string continuation_note(const std::string& earlier_session_id, const std::string& question,
                              const std::string& answer, const std::string& earlier_report);

// Takes the oldest usable answer whose repository has a checkout in `workspaces` and
// whose worktree and branch are still there: it leaves the file, and the earlier
// session's item records that `session_id` continues it. Nothing when none is left.
Result<std::optional<supervisor::Continuation>> take_next(const std::filesystem::path& data_folder,
                                                          const std::string& session_id,
                                                          const std::map<std::string, std::string>& workspaces);

// The command form: sessionId, issueId, repo, number, title, question, text, savedAt,
// worktreePath, branch.
nlohmann::ordered_json answer_json(const Answer& answer);

}  // namespace zun::answers

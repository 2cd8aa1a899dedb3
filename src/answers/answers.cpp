/*
 * Keeps people's answers to issues that stopped with a question in one JSON file, and hands each
 * to the session that continues the issue. Saving, withdrawing and taking hold a file lock while
 * they load the whole list, change it in memory and replace the file; plain readers load without
 * the lock. The file stores only the keys, the text and the time, so whether an answer can still
 * be used is worked out from the journal at each save, listing and taking. Entries that no longer
 * qualify are passed over, not deleted. Taking removes the entry from the file first, then marks
 * the earlier journal item as continued, then builds the continuation.
 */
#include "answers/answers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>
#include <utility>

#include "journal/history.h"
#include "support/atomic_file.h"
#include "support/git.h"
#include "support/json_fields.h"
#include "support/regular_file.h"
#include "support/text.h"

namespace zun::answers {
namespace fs = std::filesystem;
namespace fields = json_fields;
using journal::HistoryItem;

namespace {

// "8,123"
std::string with_thousands(std::size_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: for "8123" that is at i = 1
    // with three left, giving "8,123".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Held over each read-change-write of answers.json, so that the window saving an
// answer and a session taking one (in this process or another) never undo each
// other's change. The lock file stays; it holds nothing.
class StoreLock {
 public:
  // Blocks until the lock is free. Each call opens the file anew, so two threads of one process
  // exclude each other as well, and a caller that already holds the lock would wait for itself;
  // load and store therefore leave the locking to their callers.
  static Result<StoreLock> take(const fs::path& data_folder) {
    const fs::path file = data_folder / "answers.lock";
    // O_CLOEXEC matters because a flock belongs to the open file description: a child program
    // inheriting it could keep the lock held after this process closes its own descriptor.
    // O_NOFOLLOW makes the open fail when answers.lock is a symbolic link.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return fail("The answers file cannot be locked: " + text::from_utf8_lossy(file.native()) + ": " +
                  std::strerror(errno));
    int taken;
    // A signal can interrupt the wait without the lock being taken, so EINTR means trying again.
    do taken = ::flock(fd, LOCK_EX);
    while (taken != 0 && errno == EINTR);
    if (taken != 0) {
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail("The answers file cannot be locked: " + std::string(std::strerror(error)));
    }
    return StoreLock(fd);
  }
  // Leaves -1 behind, so the moved-from object's destructor does not close the descriptor and
  // release the lock while the new owner still counts on it.
  StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  int fd_;
};

std::string unreadable(const fs::path& file, const std::string& why) {
  return "The answers file " + text::from_utf8_lossy(file.native()) + " cannot be read: " + why;
}

// All four fields are required; the first one that is missing or of the wrong kind fails the whole
// file's parse, not just this entry.
Result<StoredAnswer> read_entry(const nlohmann::json& entry, const std::string& where) {
  ZUN_TRY(fields::expect_object(entry, "an answer object", where));
  ZUN_TRY_LET(session_id, fields::text(entry, "sessionId", where));
  ZUN_TRY_LET(issue_id, fields::text(entry, "issueId", where));
  ZUN_TRY_LET(text, fields::text(entry, "text", where));
  ZUN_TRY_LET(saved_at, fields::text(entry, "savedAt", where));
  return StoredAnswer{std::move(session_id), std::move(issue_id), std::move(text), std::move(saved_at)};
}

// The errors give only the reason; load adds the file's path in front.
Result<std::vector<StoredAnswer>> parse(std::string_view bytes) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("it is not complete JSON (") + error.what() + ")");
  }
  // Tested before the field, since `contains` is also false for an array or a string and the
  // message would then blame a missing field.
  if (!j.is_object()) return fail(std::string("it holds a JSON ") + j.type_name() + ", not an answers object");
  if (!j.contains("answers")) return fail("missing field `answers`");
  return fields::array_of<StoredAnswer>(j, "answers", read_entry);
}

// Rewrites the whole file from `answers`, so the caller must hold the StoreLock from before its
// load; otherwise a change saved in between would be lost.
Status store(const fs::path& data_folder, const std::vector<StoredAnswer>& answers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const StoredAnswer& a : answers)
    list.push_back({{"sessionId", a.session_id}, {"issueId", a.issue_id}, {"text", a.text}, {"savedAt", a.saved_at}});
  const nlohmann::ordered_json file{{"answers", std::move(list)}};
  // With the replace handler, invalid UTF-8 in a text is written as U+FFFD, where the default
  // handler would throw.
  return files::replace_file(answers_file(data_folder),
                             file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// Gives the first match. Save overwrites an existing entry instead of adding another, which keeps
// one entry per key.
std::vector<StoredAnswer>::iterator find(std::vector<StoredAnswer>& answers, const std::string& session_id,
                                         const std::string& issue_id) {
  return std::find_if(answers.begin(), answers.end(), [&](const StoredAnswer& a) {
    return a.session_id == session_id && a.issue_id == issue_id;
  });
}

// The journal item an answer to `issue_id` of `session_id` would continue (its latest
// claim in the session), or why there is nothing to answer.
Result<HistoryItem> answerable_item(const fs::path& data_folder, const std::string& session_id,
                                    const std::string& issue_id) {
  ZUN_TRY_LET(record, journal::read_record(data_folder, session_id));
  // Searched from the back, so only the latest claim counts: if an issue first ended needing input
  // and was later finished in the same session, it is not answerable.
  const auto item = std::find_if(record.items.rbegin(), record.items.rend(),
                                 [&](const HistoryItem& i) { return i.issue_id == issue_id; });
  if (item == record.items.rend()) return fail(issue_id + " is not part of session " + session_id + ".");
  if (item->status != "needs_input")
    return fail(issue_id + " did not end needing input, so there is no question to answer.");
  if (item->continued_in) return fail(issue_id + " was already continued in " + item->continued_in->session_id + ".");
  if (!journal::worktree_exists(*item))
    return fail("The worktree of " + issue_id +
                " was removed, so there is nothing to continue; answer on GitHub instead.");
  return *item;
}

// Optional journal fields that are absent become empty strings.
Answer full_answer(const StoredAnswer& stored, const HistoryItem& item) {
  return Answer{stored.session_id,    stored.issue_id,  item.repo,  item.number,
                item.title,           item.outcome_line.value_or(""), stored.text, stored.saved_at,
                item.worktree_path.value_or(""), item.branch.value_or("")};
}

// Indices of `answers` by savedAt, the file's order among equals.
std::vector<std::size_t> oldest_first(const std::vector<StoredAnswer>& answers) {
  // Sorts indices rather than the answers, so the file's order is kept and take_next can erase by
  // position. Comparing savedAt as text gives time order because the fixed-width UTC form runs
  // from year down to second.
  std::vector<std::size_t> order(answers.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return answers[a].saved_at < answers[b].saved_at; });
  return order;
}

// The default branch the kept `branch` was made from, when the branch is still in the
// checkout: its upstream on origin, else origin's HEAD. Nothing when the branch is gone
// or neither is known.
std::optional<std::string> default_branch_of(const fs::path& checkout, const std::string& branch) {
  const std::string ref = "refs/heads/" + branch;
  const fs::path ceiling = checkout.parent_path();
  auto out = git::output(
      {.folder = checkout, .args = {"for-each-ref", "--format=%(refname) %(upstream:short)", ref}, .ceiling = ceiling});
  if (!out) return std::nullopt;
  std::string_view rest = *out;
  // Three states: no value means the branch was not found, an empty string means it exists without
  // an upstream, and otherwise it holds the upstream's short name.
  std::optional<std::string> upstream;  // set once the branch is found
  while (!rest.empty() && !upstream) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // The name must match exactly because for-each-ref also lists refs below the pattern: with `a`
    // gone, asking for refs/heads/a can still return refs/heads/a/b. The min keeps substr in range
    // when nothing follows the name.
    if (line.substr(0, line.find(' ')) == ref)
      upstream = std::string(line.substr(std::min(line.size(), ref.size() + 1)));
  }
  if (!upstream) return std::nullopt;
  constexpr std::string_view kOrigin = "origin/";
  // "origin/release/2" gives "release/2". An upstream on another remote, a local one or none falls
  // through to origin's HEAD.
  if (upstream->starts_with(kOrigin) && upstream->size() > kOrigin.size()) return upstream->substr(kOrigin.size());
  auto head = git::output(
      {.folder = checkout, .args = {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"}, .ceiling = ceiling});
  constexpr std::string_view kRemote = "refs/remotes/origin/";
  const std::string name = head ? std::string(text::trim(*head)) : std::string();
  if (name.starts_with(kRemote) && name.size() > kRemote.size()) return name.substr(kRemote.size());
  return std::nullopt;
}

}  // namespace

fs::path answers_file(const fs::path& data_folder) { return data_folder / "answers.json"; }

Result<std::vector<StoredAnswer>> load(const fs::path& data_folder) {
  const fs::path file = answers_file(data_folder);
  // The result has two layers: a failed read is an error, while success without bytes means there
  // is no file yet and so no answers.
  const auto bytes = files::read_regular_file(file);
  if (!bytes) return fail(unreadable(file, bytes.error()));
  if (!*bytes) return std::vector<StoredAnswer>();
  auto answers = parse(**bytes);
  if (!answers) return fail(unreadable(file, answers.error()));
  return answers;
}

Result<Answer> save(const fs::path& data_folder, const std::string& session_id, const std::string& issue_id,
                    const std::string& text) {
  // Trimming serves only this test; the text is stored as it was typed.
  if (text::trim(text).empty()) return fail("Write an answer first.");
  if (const std::size_t length = text::char_count(text); length > kAnswerLimit)
    return fail("An answer can be at most " + with_thousands(kAnswerLimit) + " characters; this one has " +
                with_thousands(length) + ".");
  // Checked before the lock is taken, so a refused answer neither waits for other writers nor
  // creates the lock file.
  ZUN_TRY_LET(item, answerable_item(data_folder, session_id, issue_id));
  ZUN_TRY_LET(lock, StoreLock::take(data_folder));
  ZUN_TRY_LET(answers, load(data_folder));
  StoredAnswer stored{session_id, issue_id, text, journal::utc_now()};
  if (auto at = find(answers, session_id, issue_id); at != answers.end())
    *at = stored;
  else
    answers.push_back(stored);
  ZUN_TRY(store(data_folder, answers));
  return full_answer(stored, item);
}

// The lock lives until the function returns, so it still covers the final store.
Status withdraw(const fs::path& data_folder, const std::string& session_id, const std::string& issue_id) {
  ZUN_TRY_LET(lock, StoreLock::take(data_folder));
  ZUN_TRY_LET(answers, load(data_folder));
  const auto at = find(answers, session_id, issue_id);
  if (at == answers.end()) return fail("No answer to " + issue_id + " of " + session_id + " is waiting.");
  answers.erase(at);
  return store(data_folder, answers);
}

Result<std::vector<Answer>> list(const fs::path& data_folder) {
  ZUN_TRY_LET(answers, load(data_folder));
  std::vector<Answer> usable;
  for (const std::size_t i : oldest_first(answers)) {
    // An answer whose item is not answerable, or whose session record cannot be read, is left out
    // without failing the list and stays in the file.
    const auto item = answerable_item(data_folder, answers[i].session_id, answers[i].issue_id);
    if (item) usable.push_back(full_answer(answers[i], *item));
  }
  return usable;
}

journal::AnswerLookup lookup(const fs::path& data_folder) {
  auto answers = load(data_folder);
  std::vector<StoredAnswer> waiting = answers ? std::move(*answers) : std::vector<StoredAnswer>();
  // The function owns a copy of the answers as they were when lookup was called; later saves and
  // withdrawals do not show in it.
  return [waiting = std::move(waiting)](const std::string& session_id,
                                        const std::string& issue_id) -> std::optional<journal::WaitingAnswer> {
    for (const StoredAnswer& a : waiting)
      if (a.session_id == session_id && a.issue_id == issue_id) return journal::WaitingAnswer{a.text, a.saved_at};
    return std::nullopt;
  };
}

// Only the earlier report is shortened; the question and the answer go in whole.
std::string continuation_note(const std::string& earlier_session_id, const std::string& question,
                              const std::string& answer, const std::string& earlier_report) {
  return "This issue was worked on before, in session " + earlier_session_id +
         ". The agent stopped to ask a question, and the person who filed the work has answered it. The worktree "
         "and branch hold the earlier work; go on from there and finish the issue.\n\nThe question:\n" +
         question + "\n\nThe answer:\n" + answer + "\n\nThe earlier report:\n" +
         text::truncate(earlier_report, kEarlierReportLimit);
}

Result<std::optional<supervisor::Continuation>> take_next(const fs::path& data_folder, const std::string& session_id,
                                                          const std::map<std::string, std::string>& workspaces) {
  ZUN_TRY_LET(lock, StoreLock::take(data_folder));
  ZUN_TRY_LET(answers, load(data_folder));
  for (const std::size_t i : oldest_first(answers)) {
    // Copied because the erase below shifts the elements, and the text and keys are needed after
    // it.
    const StoredAnswer taken = answers[i];
    const auto item = answerable_item(data_folder, taken.session_id, taken.issue_id);
    // Each `continue` here skips an answer that cannot be used now and leaves it in the file for a
    // later call.
    if (!item || !item->branch) continue;
    const auto checkout = workspaces.find(item->repo);
    if (checkout == workspaces.end()) continue;
    // Settled before anything is removed, so an answer whose branch is gone from the checkout is
    // not used up.
    const auto default_branch = default_branch_of(checkout->second, *item->branch);
    if (!default_branch) continue;

    // The indices in the loop's order go stale here, which does no harm because every path from
    // this point returns.
    answers.erase(answers.begin() + static_cast<std::ptrdiff_t>(i));
    // A failed write returns before the journal is marked and before a continuation exists, so the
    // answer is not handed out while it may still be in the file.
    ZUN_TRY(store(data_folder, answers));
    // The new session's journal records what it continues even when the earlier one
    // cannot be written.
    (void)journal::set_continued_in(data_folder, taken.session_id, taken.issue_id,
                                    journal::ContinuedIn{session_id, std::nullopt});
    supervisor::Continuation continued;
    continued.issue = supervisor::ClaimedIssue{item->issue_id, item->repo, item->number, item->title, "",
                                               item->issue_url, *default_branch};
    continued.earlier_session_id = taken.session_id;
    continued.question = item->outcome_line.value_or("");
    continued.checkout = checkout->second;
    // The path must be set here; that rests on worktree_exists having accepted the item in
    // answerable_item.
    continued.worktree = *item->worktree_path;
    continued.branch = *item->branch;
    continued.note = continuation_note(taken.session_id, continued.question, taken.text, item->report.value_or(""));
    return std::optional<supervisor::Continuation>(std::move(continued));
  }
  // Success with an empty optional means that no answer could be taken, which callers can tell
  // apart from a lock, read or write error.
  return std::optional<supervisor::Continuation>();
}

// The keys come out in the order they are assigned here. An unknown question, path or branch
// appears as an empty string, not as a missing key.
nlohmann::ordered_json answer_json(const Answer& answer) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["sessionId"] = answer.session_id;
  j["issueId"] = answer.issue_id;
  j["repo"] = answer.repo;
  j["number"] = answer.number;
  j["title"] = answer.title;
  j["question"] = answer.question;
  j["text"] = answer.text;
  j["savedAt"] = answer.saved_at;
  j["worktreePath"] = answer.worktree_path;
  j["branch"] = answer.branch;
  return j;
}

}  // namespace zun::answers

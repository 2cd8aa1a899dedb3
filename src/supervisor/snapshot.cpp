#include "supervisor/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

namespace zun::supervisor {
namespace {

using ordered_json = nlohmann::ordered_json;
using json = nlohmann::json;

constexpr std::array<std::string_view, 8> kSnapshotFields = {
    "phase", "sessionId", "currentIssue", "completedCount", "failedCount", "needsInputCount", "message", "items"};
constexpr std::array<std::string_view, 5> kItemFields = {"issueId", "title", "status", "issueUrl",
                                                       "pullRequestUrl"};

ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json to_ordered(const SupervisorSnapshot& s) {
  ordered_json items = ordered_json::array();
  for (const SessionItem& item : s.items) {
    ordered_json entry = ordered_json::object();
    entry["issueId"] = item.issue_id;
    entry["title"] = item.title;
    entry["status"] = std::string(to_string(item.status));
    entry["issueUrl"] = item.issue_url;
    entry["pullRequestUrl"] = optional_text(item.pull_request_url);
    items.push_back(std::move(entry));
  }
  ordered_json out = ordered_json::object();
  out["phase"] = s.phase;
  out["sessionId"] = optional_text(s.session_id);
  out["currentIssue"] = optional_text(s.current_issue);
  out["completedCount"] = s.completed_count;
  out["failedCount"] = s.failed_count;
  out["needsInputCount"] = s.needs_input_count;
  out["message"] = optional_text(s.message);
  out["items"] = std::move(items);
  return out;
}

// ---- reading -------------------------------------------------------------------------

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& fields, std::string_view key) {
  for (std::string_view f : fields)
    if (f == key) return true;
  return false;
}

// Where in the document an object or array sits, as far as duplicate detection cares.
enum class Place { Root, Items, Item, Other };

struct Frame {
  bool is_object = false;
  Place place = Place::Other;
  std::string last_key;
  std::set<std::string> seen;
};

// Rejects a record field given twice in the snapshot or in one of its items. Keys the
// records do not have are ignored, duplicated or not.
class DuplicateGuard {
 public:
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
        if (record_field && !frame.seen.insert(frame.last_key).second)
          throw ReadError("duplicate field `" + frame.last_key + "`");
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  }

 private:
  std::vector<Frame> frames_;
};

std::string where_suffix(const std::string& where) { return where.empty() ? "" : " in " + where; }

const json* field(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json& required(const json& object, const char* key, const std::string& where) {
  const json* value = field(object, key);
  if (!value) throw ReadError(std::string("missing field `") + key + "`" + where_suffix(where));
  return *value;
}

std::string type_error(const char* key, const char* expected, const json& value, const std::string& where) {
  return std::string("invalid type for `") + key + "`" + where_suffix(where) + ": expected " + expected +
         ", found " + value.type_name();
}

std::string read_text(const json& object, const char* key, const std::string& where) {
  const json& value = required(object, key, where);
  if (!value.is_string()) throw ReadError(type_error(key, "a string", value, where));
  return value.get<std::string>();
}

std::optional<std::string> read_optional_text(const json& object, const char* key, const std::string& where) {
  const json* value = field(object, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw ReadError(type_error(key, "a string or null", *value, where));
  return value->get<std::string>();
}

std::uint32_t read_counter(const json& object, const char* key) {
  const json& value = required(object, key, "");
  constexpr const char* expected = "an integer from 0 to 4294967295";
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > 4294967295ULL)
      throw ReadError(std::string("invalid value for `") + key + "`: " + std::to_string(n) + " is not " + expected);
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_integer()) {  // signed: only reached for negative numbers
    const auto n = value.get<std::int64_t>();
    if (n < 0 || n > 4294967295LL)
      throw ReadError(std::string("invalid value for `") + key + "`: " + std::to_string(n) + " is not " + expected);
    return static_cast<std::uint32_t>(n);
  }
  if (value.is_number_float())
    throw ReadError(std::string("invalid type for `") + key + "`: expected " + expected + ", found the number " +
                    value.dump());
  throw ReadError(type_error(key, expected, value, ""));
}

SessionItemStatus read_status(const json& object, const std::string& where) {
  const std::string text = read_text(object, "status", where);
  if (text == "running") return SessionItemStatus::Running;
  if (text == "done") return SessionItemStatus::Done;
  if (text == "failed") return SessionItemStatus::Failed;
  if (text == "needs_input") return SessionItemStatus::NeedsInput;
  throw ReadError("unknown variant `" + text + "` for `status`" + where_suffix(where) +
                  ", expected one of `running`, `done`, `failed`, `needs_input`");
}

SessionItem read_item(const json& value, std::size_t index) {
  const std::string where = "items[" + std::to_string(index) + "]";
  if (!value.is_object())
    throw ReadError("invalid type for " + where + ": expected an item object, found " + value.type_name());
  SessionItem item;
  item.issue_id = read_text(value, "issueId", where);
  item.title = read_text(value, "title", where);
  item.status = read_status(value, where);
  item.issue_url = read_text(value, "issueUrl", where);
  item.pull_request_url = read_optional_text(value, "pullRequestUrl", where);
  return item;
}

SupervisorSnapshot read_snapshot(const json& root) {
  if (!root.is_object())
    throw ReadError(std::string("invalid type: expected a snapshot object, found ") + root.type_name());
  SupervisorSnapshot s;
  s.phase = read_text(root, "phase", "");
  s.session_id = read_optional_text(root, "sessionId", "");
  s.current_issue = read_optional_text(root, "currentIssue", "");
  s.completed_count = read_counter(root, "completedCount");
  s.failed_count = read_counter(root, "failedCount");
  s.needs_input_count = read_counter(root, "needsInputCount");
  s.message = read_optional_text(root, "message", "");
  if (const json* items = field(root, "items")) {
    if (!items->is_array()) throw ReadError(type_error("items", "an array", *items, ""));
    for (std::size_t i = 0; i < items->size(); ++i) s.items.push_back(read_item((*items)[i], i));
  }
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

bool write_fully(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A name for a temporary file beside `path` that no other writer (thread or process)
// picks: the process id, a per-process counter and a random part.
std::filesystem::path temporary_beside(const std::filesystem::path& path) {
  static std::atomic<unsigned long> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, ".%ld.%lu.%016llx.tmp", static_cast<long>(::getpid()),
                counter.fetch_add(1), static_cast<unsigned long long>(random()));
  return path.parent_path() / ("." + path.filename().native() + suffix);
}

// Replaces the file at `path` as a whole: the bytes go to a new file in the same
// folder, reach the disk, and the new file is renamed over the path. At every instant
// the path holds either the old content or the new one; whatever sits at the path (a
// symbolic link, a pipe) is replaced, never followed or opened.
void replace_file(const std::filesystem::path& path, const std::string& bytes) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::filesystem::path temporary = temporary_beside(path);
    // 0666 before the creation mask: the permissions of a newly created file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return;
    }
    const bool written = write_fully(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
    return;
  }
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
  return "running";
}

std::string to_compact_json(const SupervisorSnapshot& snapshot) {
  return to_ordered(snapshot).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string to_pretty_json(const SupervisorSnapshot& snapshot) {
  return to_ordered(snapshot).dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<SupervisorSnapshot> parse_snapshot(std::string_view bytes) {
  try {
    DuplicateGuard guard;
    const json root = json::parse(bytes.begin(), bytes.end(),
                                  [&guard](int depth, json::parse_event_t event, json& parsed) {
                                    return guard(depth, event, parsed);
                                  });
    return read_snapshot(root);
  } catch (const ReadError& e) {
    return fail(e.what());
  } catch (const nlohmann::json::exception& e) {
    return fail(describe(e));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// ---- the shared snapshot ---------------------------------------------------------------

const std::string& SnapshotVersion::compact_json() const {
  std::call_once(compact_once_, [this] { compact_ = to_compact_json(*this); });
  return compact_;
}

SnapshotRef SnapshotFeed::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return !pending_.empty() || closed_; });
  if (pending_.empty()) return nullptr;
  SnapshotRef version = std::move(pending_.front());
  pending_.pop_front();
  return version;
}

SnapshotRef SnapshotFeed::next_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!ready_.wait_for(lock, limit, [this] { return !pending_.empty(); })) return nullptr;
  SnapshotRef version = std::move(pending_.front());
  pending_.pop_front();
  return version;
}

void SnapshotFeed::close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void SnapshotFeed::push(SnapshotRef version) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(version));
  }
  ready_.notify_all();
}

SharedSnapshot::SharedSnapshot(SupervisorSnapshot initial)
    : current_(std::make_shared<const SnapshotVersion>(std::move(initial), 0)) {}

SnapshotRef SharedSnapshot::current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  check_not_poisoned();
  return current_;
}

std::shared_ptr<SnapshotFeed> SharedSnapshot::subscribe() {
  auto feed = std::make_shared<SnapshotFeed>();
  std::lock_guard<std::mutex> lock(mutex_);
  check_not_poisoned();
  feed->push(current_);
  feeds_.push_back(feed);
  return feed;
}

void SharedSnapshot::on_session_end(std::function<void(const SupervisorSnapshot&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  check_not_poisoned();
  end_hook_ = std::move(hook);
}

void SharedSnapshot::publish(SupervisorSnapshot next, const std::filesystem::path* file) {
  if (file) persist_snapshot(*file, next);
  if (end_hook_ && current_->phase == "running" && next.phase != "running") {
    const auto hook = std::move(end_hook_);
    end_hook_ = nullptr;
    try {
      hook(next);
    } catch (...) {
      // What the hook settles is its own business; the end is published regardless.
    }
  }
  current_ = std::make_shared<const SnapshotVersion>(std::move(next), current_->number() + 1);
  std::erase_if(feeds_, [&](const std::weak_ptr<SnapshotFeed>& weak) {
    const auto feed = weak.lock();
    if (feed) feed->push(current_);
    return !feed;
  });
}

void SharedSnapshot::check_not_poisoned() const {
  if (!poisoned_) return;
  std::fputs("supervisor state poisoned\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void SharedSnapshot::poison_and_rethrow() {
  poisoned_ = true;
  throw;
}

void persist_snapshot(const std::filesystem::path& path, const SupervisorSnapshot& snapshot) {
  try {
    if (path.has_parent_path()) {
      std::error_code ignored;
      std::filesystem::create_directories(path.parent_path(), ignored);
    }
    std::string bytes;
    try {
      bytes = to_pretty_json(snapshot);
    } catch (...) {
      return;
    }
    replace_file(path, bytes);
  } catch (...) {
    // A failed write only means the file lags behind memory until the next one.
  }
}

void update_snapshot_failed(SharedSnapshot& shared, const std::filesystem::path& path, const std::string& error) {
  shared.modify(
      [&](SupervisorSnapshot& s) {
        s.phase = "failed";
        s.message = error;
        s.current_issue.reset();
      },
      &path);
}

void update_snapshot_ended(SharedSnapshot& shared, const std::filesystem::path& path, const std::string& phase,
                           bool stop_requested) {
  shared.modify(
      [&](SupervisorSnapshot& s) {
        s.phase = phase;
        s.current_issue.reset();
        s.message = stop_requested ? "Stopped after the current issue." : "The ready queue is empty.";
      },
      &path);
}

void finish_item(SharedSnapshot& shared, const std::filesystem::path& path, const std::string& issue_id,
                 SessionItemStatus status, const std::optional<std::string>& pull_request_url) {
  shared.modify(
      [&](SupervisorSnapshot& s) {
        for (auto it = s.items.rbegin(); it != s.items.rend(); ++it) {
          if (it->issue_id == issue_id) {
            it->status = status;
            it->pull_request_url = pull_request_url;
            break;
          }
        }
      },
      &path);
}

void increment(SharedSnapshot& shared, const std::filesystem::path& path, Counter counter,
               const std::string& message) {
  shared.modify(
      [&](SupervisorSnapshot& s) {
        switch (counter) {
          case Counter::Completed:
            ++s.completed_count;
            break;
          case Counter::Failed:
            ++s.failed_count;
            break;
          case Counter::NeedsInput:
            ++s.needs_input_count;
            break;
        }
        s.current_issue.reset();
        s.message = message;
      },
      &path);
}

}  // namespace zun::supervisor

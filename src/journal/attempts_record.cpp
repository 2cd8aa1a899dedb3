#include "journal/attempts_record.h"

#include "support/json_fields.h"

namespace zun::journal {
namespace fields = json_fields;

namespace {

using ordered = nlohmann::ordered_json;

Result<AttemptRecord> read_attempt(const nlohmann::json& entry, const std::string& where) {
  ZUN_TRY(fields::expect_object(entry, "an attempt object", where));
  ZUN_TRY_LET(started_at, fields::text_or(entry, "startedAt", "", where));
  ZUN_TRY_LET(ended_at, fields::text_or(entry, "endedAt", "", where));
  ZUN_TRY_LET(setback, fields::optional_text(entry, "setback", where));
  ZUN_TRY_LET(message, fields::optional_text(entry, "message", where));
  return AttemptRecord{std::move(started_at), std::move(ended_at), std::move(setback), std::move(message)};
}

Result<WaitRecord> read_wait(const nlohmann::json& entry, const std::string& where) {
  ZUN_TRY(fields::expect_object(entry, "a wait object", where));
  ZUN_TRY_LET(reason, fields::text_or(entry, "reason", "", where));
  ZUN_TRY_LET(from, fields::text_or(entry, "from", "", where));
  ZUN_TRY_LET(until, fields::text_or(entry, "until", "", where));
  ZUN_TRY_LET(stopped, fields::boolean_or(entry, "stopped", false, where));
  return WaitRecord{std::move(reason), std::move(from), std::move(until), stopped};
}

}  // namespace

void write_attempts(ordered& item, const AttemptsRecord& record) {
  if (!record.attempts.empty()) {
    ordered list = ordered::array();
    for (const AttemptRecord& a : record.attempts) {
      ordered j = ordered::object();
      j["startedAt"] = a.started_at;
      j["endedAt"] = a.ended_at;
      j["setback"] = a.setback ? ordered(*a.setback) : ordered(nullptr);
      j["message"] = a.message ? ordered(*a.message) : ordered(nullptr);
      list.push_back(std::move(j));
    }
    item["attempts"] = std::move(list);
  }
  if (!record.waits.empty()) {
    ordered list = ordered::array();
    for (const WaitRecord& w : record.waits) {
      ordered j = ordered::object();
      j["reason"] = w.reason;
      j["from"] = w.from;
      j["until"] = w.until;
      j["stopped"] = w.stopped;
      list.push_back(std::move(j));
    }
    item["waits"] = std::move(list);
  }
}

Result<AttemptsRecord> read_attempts(const nlohmann::json& item, std::string_view where) {
  AttemptsRecord record;
  ZUN_TRY_LET(attempts, fields::optional_array(item, "attempts", where));
  for (std::size_t i = 0; attempts && i < attempts->size(); ++i) {
    ZUN_TRY_LET(attempt, read_attempt((*attempts)[i], fields::element_where("attempts", i, where)));
    record.attempts.push_back(std::move(attempt));
  }
  ZUN_TRY_LET(waits, fields::optional_array(item, "waits", where));
  for (std::size_t i = 0; waits && i < waits->size(); ++i) {
    ZUN_TRY_LET(wait, read_wait((*waits)[i], fields::element_where("waits", i, where)));
    record.waits.push_back(std::move(wait));
  }
  return record;
}

}  // namespace zun::journal

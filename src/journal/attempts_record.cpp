/*
 * Converts the attempts and waits of one journal item to JSON members and back. Writing hands
 * put_list a lambda per element type; reading hands array_of the matching element reader, and the
 * first field that fails ends the whole read with its error. The key strings stand on both sides,
 * so a renamed key has to change in the writer and the reader together.
 */
#include "journal/attempts_record.h"

#include "support/json_fields.h"

namespace zun::journal {
namespace fields = json_fields;

namespace {

using ordered = nlohmann::ordered_json;

Result<AttemptRecord> read_attempt(const nlohmann::json& entry, const std::string& where) {
  ZUN_TRY(fields::expect_object(entry, "an attempt object", where));
  // A missing time becomes an empty string, while the two fields below stay nullopt, so a missing
  // setback cannot be mistaken for a setback with empty text.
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
  fields::put_list(item, "attempts", record.attempts, [](const AttemptRecord& a) {
    // Unset optionals go through text_or_null instead of being left out, so an attempt has the
    // same four members in the same order whatever it holds.
    return ordered{{"startedAt", a.started_at},
                   {"endedAt", a.ended_at},
                   {"setback", fields::text_or_null(a.setback)},
                   {"message", fields::text_or_null(a.message)}};
  });
  fields::put_list(item, "waits", record.waits, [](const WaitRecord& w) {
    return ordered{{"reason", w.reason}, {"from", w.from}, {"until", w.until}, {"stopped", w.stopped}};
  });
}

Result<AttemptsRecord> read_attempts(const nlohmann::json& item, std::string_view where) {
  ZUN_TRY_LET(attempts, fields::array_of<AttemptRecord>(item, "attempts", read_attempt, where));
  ZUN_TRY_LET(waits, fields::array_of<WaitRecord>(item, "waits", read_wait, where));
  return AttemptsRecord{std::move(attempts), std::move(waits)};
}

}  // namespace zun::journal

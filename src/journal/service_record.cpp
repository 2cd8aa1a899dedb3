/*
 * Turns a session's outages and undelivered updates into JSON members and back, and words the
 * undelivered ones for people. Reading goes entry by entry through a reader for each kind, and a
 * malformed entry makes the whole read fail with an error that says where it is.
 */
#include "journal/service_record.h"

#include <cstdint>

#include "support/json_fields.h"

namespace zun::journal {
namespace fields = json_fields;

namespace {

using ordered = nlohmann::ordered_json;

Result<OutageEntry> read_outage(const nlohmann::json& entry, const std::string& where) {
  ZUN_TRY(fields::expect_object(entry, "an outage object", where));
  ZUN_TRY_LET(from, fields::text_or(entry, "from", "", where));
  ZUN_TRY_LET(until, fields::text_or(entry, "until", "", where));
  // The UINT32_MAX bound lets the cast below keep the value unchanged.
  ZUN_TRY_LET(repeated, fields::whole_number_or(entry, "repeated", UINT32_MAX, 0, where));
  ZUN_TRY_LET(last_error, fields::text_or(entry, "lastError", "", where));
  ZUN_TRY_LET(gave_up, fields::boolean_or(entry, "gaveUp", false, where));
  return OutageEntry{std::move(from), std::move(until), static_cast<std::uint32_t>(repeated), std::move(last_error),
                     gave_up};
}

// Nullopt for an entry that is no update of ours: only the two final updates are ever kept.
Result<std::optional<PendingUpdate>> read_pending(const nlohmann::json& entry, const std::string& where) {
  ZUN_TRY(fields::expect_object(entry, "an update object", where));
  ZUN_TRY_LET(kind, fields::text_or(entry, "kind", "", where));
  ZUN_TRY_LET(id, fields::text_or(entry, "id", "", where));
  ZUN_TRY_LET(body, fields::optional_object(entry, "body", where));
  ZUN_TRY_LET(issue_id, fields::optional_text(entry, "issueId", where));
  // A member of the wrong type has already failed above; a missing one arrives here as empty text
  // or no body and only drops this entry.
  if ((kind != "run" && kind != "session") || id.empty() || !body) return std::optional<PendingUpdate>();
  return std::optional<PendingUpdate>(PendingUpdate{std::move(kind), std::move(id), *body, std::move(issue_id)});
}

}  // namespace

void write_service_record(ordered& session, const ServiceRecord& record) {
  fields::put_list(session, "outages", record.outages, [](const OutageEntry& o) {
    return ordered{{"from", o.from},
                   {"until", o.until},
                   {"repeated", o.repeated},
                   {"lastError", o.last_error},
                   {"gaveUp", o.gave_up}};
  });
  fields::put_list(session, "undelivered", record.undelivered, [](const PendingUpdate& u) {
    ordered j{{"kind", u.kind}, {"id", u.id}, {"body", u.body}};
    if (u.issue_id) j["issueId"] = *u.issue_id;
    return j;
  });
}

Result<ServiceRecord> read_service_record(const nlohmann::json& session) {
  ZUN_TRY_LET(outages, fields::array_of<OutageEntry>(session, "outages", read_outage));
  // Each array entry needs a result, so a dropped one comes back as nullopt and is filtered out
  // below.
  ZUN_TRY_LET(pending, fields::array_of<std::optional<PendingUpdate>>(session, "undelivered", read_pending));
  ServiceRecord record{std::move(outages), {}};
  for (auto& update : pending)
    if (update) record.undelivered.push_back(std::move(*update));
  return record;
}

std::string undelivered_text(const std::vector<PendingUpdate>& updates) {
  std::vector<std::string> parts;
  for (const PendingUpdate& u : updates) {
    if (u.kind == "session")
      parts.push_back("the session's end");
    else
      parts.push_back("the final status of " + (u.issue_id ? *u.issue_id + "'s run" : "run " + u.id));
  }
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Only the last part is joined with "and": three parts read "a, b and c", two read "a and b".
    // One part stands alone, and no updates give empty text.
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

}  // namespace zun::journal

#include "journal/service_record.h"

namespace zun::journal {
namespace {

using ordered = nlohmann::ordered_json;

std::string text_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void write_service_record(ordered& session, const ServiceRecord& record) {
  if (!record.outages.empty()) {
    ordered list = ordered::array();
    for (const OutageEntry& o : record.outages) {
      ordered j = ordered::object();
      j["from"] = o.from;
      j["until"] = o.until;
      j["repeated"] = o.repeated;
      j["lastError"] = o.last_error;
      j["gaveUp"] = o.gave_up;
      list.push_back(std::move(j));
    }
    session["outages"] = std::move(list);
  }
  if (!record.undelivered.empty()) {
    ordered list = ordered::array();
    for (const PendingUpdate& u : record.undelivered) {
      ordered j = ordered::object();
      j["kind"] = u.kind;
      j["id"] = u.id;
      j["body"] = u.body;
      if (u.issue_id) j["issueId"] = *u.issue_id;
      list.push_back(std::move(j));
    }
    session["undelivered"] = std::move(list);
  }
}

void read_service_record(const nlohmann::json& session, ServiceRecord& record) {
  if (const auto it = session.find("outages"); it != session.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      OutageEntry o{text_of(entry, "from"), text_of(entry, "until"), 0, text_of(entry, "lastError"), false};
      if (const auto n = entry.find("repeated"); n != entry.end() && n->is_number_unsigned())
        o.repeated = static_cast<std::uint32_t>(std::min<std::uint64_t>(n->get<std::uint64_t>(), UINT32_MAX));
      if (const auto g = entry.find("gaveUp"); g != entry.end() && g->is_boolean()) o.gave_up = g->get<bool>();
      record.outages.push_back(std::move(o));
    }
  }
  if (const auto it = session.find("undelivered"); it != session.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      const std::string kind = text_of(entry, "kind");
      const std::string id = text_of(entry, "id");
      const auto body = entry.find("body");
      // Only the two final updates are ever kept; anything else is no update of ours.
      if ((kind != "run" && kind != "session") || id.empty() || body == entry.end() || !body->is_object()) continue;
      PendingUpdate u{kind, id, *body, std::nullopt};
      if (const auto issue = entry.find("issueId"); issue != entry.end() && issue->is_string())
        u.issue_id = issue->get<std::string>();
      record.undelivered.push_back(std::move(u));
    }
  }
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
    if (i > 0) text += i + 1 == parts.size() ? " and " : ", ";
    text += parts[i];
  }
  return text;
}

}  // namespace zun::journal

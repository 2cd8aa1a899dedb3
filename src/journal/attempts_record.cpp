#include "journal/attempts_record.h"

namespace zun::journal {
namespace {

using ordered = nlohmann::ordered_json;

std::string text_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> optional_text_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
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

void read_attempts(const nlohmann::json& item, AttemptsRecord& record) {
  if (const auto it = item.find("attempts"); it != item.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      record.attempts.push_back(AttemptRecord{text_of(entry, "startedAt"), text_of(entry, "endedAt"),
                                              optional_text_of(entry, "setback"), optional_text_of(entry, "message")});
    }
  }
  if (const auto it = item.find("waits"); it != item.end() && it->is_array()) {
    for (const auto& entry : *it) {
      if (!entry.is_object()) continue;
      const auto stopped = entry.find("stopped");
      record.waits.push_back(WaitRecord{text_of(entry, "reason"), text_of(entry, "from"), text_of(entry, "until"),
                                        stopped != entry.end() && stopped->is_boolean() && stopped->get<bool>()});
    }
  }
}

}  // namespace zun::journal

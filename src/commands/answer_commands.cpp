// Answers to the questions of issues that ended needing input, kept in the data folder.
#include "answers/answers.h"
#include "commands/commands.h"

namespace zun::commands {
namespace {

// These names are quoted in the ArgumentError texts, so each must match its row in the command
// table.
constexpr std::string_view kSave = "save_zun_answer";
constexpr std::string_view kWithdraw = "withdraw_zun_answer";

}  // namespace

// All arguments are read before the data folder is looked up, so a missing or non-string one is
// rejected while nothing has been written. From there on, an error from the folder lookup or the
// save returns through ZUN_OUTCOME_LET as Failed.
Outcome save_zun_answer(const nlohmann::json& args, Context& context) {
  const std::string session_id = string_arg(args, kSave, "sessionId");
  const std::string issue_id = string_arg(args, kSave, "issueId");
  const std::string text = string_arg(args, kSave, "text");
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  ZUN_OUTCOME_LET(saved, answers::save(data_folder, session_id, issue_id, text));
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["answer"] = answers::answer_json(saved);
  return Succeeded{std::move(result)};
}

Outcome withdraw_zun_answer(const nlohmann::json& args, Context& context) {
  const std::string session_id = string_arg(args, kWithdraw, "sessionId");
  const std::string issue_id = string_arg(args, kWithdraw, "issueId");
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  // A withdrawal gives a Status with no value to bind, so its error is turned into Failed by hand
  // instead of through ZUN_OUTCOME_LET.
  if (Status st = answers::withdraw(data_folder, session_id, issue_id); !st) return Failed{std::move(st.error())};
  return Succeeded{nlohmann::ordered_json{{"withdrawn", true}}};
}

Outcome list_zun_answers(const nlohmann::json&, Context& context) {
  ZUN_OUTCOME_LET(data_folder, context.data_folder());
  ZUN_OUTCOME_LET(usable, answers::list(data_folder));
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& answer : usable) list.push_back(answers::answer_json(answer));
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["answers"] = std::move(list);
  return Succeeded{std::move(result)};
}

}  // namespace zun::commands

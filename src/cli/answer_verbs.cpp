// zun-velto-cli answer and answers: answering the question of an issue that ended
// needing input, withdrawing that answer, and the answers waiting, through the
// command table.
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/terminal_text.h"
#include "cli/verbs.h"

namespace zun::cli {
namespace {

// Runs the verbs that save, withdraw and list answers by sending each one to a command of the
// table and printing the result as JSON or as text. Arguments are checked before any command runs,
// and a call that does not fit goes to call.refuse(). A command that gives no result ends the verb
// with 1. Text output passes through print_answer, where a field that is missing or not a string
// prints as nothing because text_of turns it into an empty string.
std::string text_of(const nlohmann::json& value) {
  return value.is_string() ? terminal_text(value.get<std::string>()) : "";
}

// "S3 gh-12 owner/repo#12 <title>", then the question and the answer, indented.
void print_answer(std::ostream& out, const nlohmann::json& answer) {
  out << text_of(answer.value("sessionId", nlohmann::json())) << ' ' << text_of(answer.value("issueId", nlohmann::json()))
      << ' ' << text_of(answer.value("repo", nlohmann::json())) << '#' << answer.value("number", 0) << ' '
      << text_of(answer.value("title", nlohmann::json())) << '\n';
  out << "  Question: " << text_of(answer.value("question", nlohmann::json())) << '\n';
  out << "  Answer: " << text_of(answer.value("text", nlohmann::json())) << '\n';
}

}  // namespace

int answer_verb(const VerbCall& call) {
  bool json = false;
  bool withdraw = false;
  std::vector<std::string> rest;
  for (int i = 2; i < call.argc; ++i) {
    const std::string_view arg = call.argv[i];
    if (arg == "--json")
      json = true;
    else if (arg == "--withdraw")
      withdraw = true;
    else
      rest.emplace_back(arg);
  }
  // Withdrawing takes the session and issue ids only; saving takes the text as a third argument.
  // Flags are picked out at any position, so an answer whose whole text is "--json" or
  // "--withdraw" has to come through standard input.
  if (rest.size() != (withdraw ? 2u : 3u)) return call.refuse();
  const nlohmann::json key = {{"sessionId", rest[0]}, {"issueId", rest[1]}};
  if (withdraw) {
    const auto answer = parsed_or_report("withdraw_zun_answer", key);
    if (!answer) return 1;
    if (json)
      std::cout << dump(nlohmann::ordered_json(*answer)) << '\n';
    else
      std::cout << "Withdrew the answer to " << terminal_text(rest[1]) << " of " << terminal_text(rest[0]) << ".\n";
    return 0;
  }
  std::string text = rest[2];
  // Reads standard input to its end, so line breaks, a final one included, stay part of the
  // answer.
  if (text == "-") text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  nlohmann::json args = key;
  args["text"] = text;
  const auto answer = parsed_or_report("save_zun_answer", args);
  if (!answer) return 1;
  if (json) {
    std::cout << dump(nlohmann::ordered_json(*answer)) << '\n';
    return 0;
  }
  std::cout << "Saved. The next session continues " << terminal_text(rest[1])
            << " first, in its kept worktree:\n";
  print_answer(std::cout, answer->value("answer", nlohmann::json::object()));
  return 0;
}

int answers_verb(const VerbCall& call) {
  bool json = false;
  for (int i = 2; i < call.argc; ++i) {
    // Repeating --json is accepted; anything else, a session id included, is refused before the
    // command runs.
    if (std::string_view(call.argv[i]) != "--json") return call.refuse();
    json = true;
  }
  if (json) return print_or_report("list_zun_answers", nlohmann::json::object());
  const auto answer = parsed_or_report("list_zun_answers", nlohmann::json::object());
  if (!answer) return 1;
  const auto list = answer->value("answers", nlohmann::json::array());
  if (list.empty()) {
    std::cout << "No answer is waiting.\n";
    return 0;
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The blank line goes between answers, so there is none before the first or after the last.
    if (i > 0) std::cout << '\n';
    print_answer(std::cout, list[i]);
  }
  return 0;
}

}  // namespace zun::cli

#pragma once
// The texts that finalising an issue writes, for tests and for the operations in
// local_work.h.
#include <cstdint>
#include <string>
#include <string_view>

namespace zun::driver {

// "fix: " + the title's first line, or "fix: ZUN issue" for an empty title.
std::string commit_message(std::string_view title);
// The agent's report cut to 12,000 characters, the closing reference and the draft note.
std::string pull_request_body(std::string_view report, std::uint64_t number);
std::string report_with_pull_request(std::string_view report, std::string_view url);
std::string report_without_changes(std::string_view report);

}  // namespace zun::driver

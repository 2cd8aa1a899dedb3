#pragma once
// Journals that a process which has since ended left "running", and the agent such a
// process may have left behind. Call these only while holding the data folder's
// session lock: then no process is running any session over that folder.
#include <filesystem>
#include <optional>
#include <string>

namespace zun::journal {

// Ends the agent the journal of the session records as running, when it still runs as
// that process (its recorded start time matches). Answers the note for the item's
// outcome line when it was ended (agent_ended_note), else nullopt.
std::optional<std::string> end_recorded_agent(const std::filesystem::path& data_folder,
                                              const std::string& session_id);

// end_recorded_agent, then marks the journal interrupted with
// `message` (mark_interrupted), the item that was being worked saying whether its
// agent was ended. Nothing happens when no readable journal of the session exists.
void settle_interrupted(const std::filesystem::path& data_folder, const std::string& session_id,
                        const std::optional<std::string>& message);

// settle_interrupted for every readable journal still "running" but `except`'s.
void settle_abandoned_journals(const std::filesystem::path& data_folder, const std::string& except,
                               const std::optional<std::string>& message);

// The outcome line's addition when a leftover agent was ended.
std::string agent_ended_note(long pid);

}  // namespace zun::journal

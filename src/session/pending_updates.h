#pragma once
// Final updates that an earlier session could not deliver (the service was out of
// reach when it ended) are sent by the next session's start and by recovery: once
// each, best-effort. An update the service answered, whatever it answered, is taken
// off its journal; one that got no answer stays for the next time.
#include <filesystem>
#include <string_view>

#include "driver/api_client.h"

namespace zun::session {

// Goes through every ended journal of the data folder; never fails. Answers how many
// updates were delivered.
std::size_t deliver_pending_updates(const std::filesystem::path& data_folder, driver::ApiClient& api);

}  // namespace zun::session

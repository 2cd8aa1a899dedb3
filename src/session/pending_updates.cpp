#include "session/pending_updates.h"

#include "journal/history.h"

namespace zun::session {

std::size_t deliver_pending_updates(const std::filesystem::path& data_folder, driver::ApiClient& api) {
  std::size_t delivered = 0;
  for (journal::HistoryRecord& record : journal::list_records(data_folder)) {
    // A session still running sends its own.
    if (record.service.undelivered.empty() || record.phase == "running") continue;
    std::vector<journal::PendingUpdate> kept;
    for (journal::PendingUpdate& update : record.service.undelivered) {
      const Status sent =
          update.kind == "run" ? api.patch_run(update.id, update.body) : api.patch_session(update.id, update.body);
      if (sent) ++delivered;
      if (!sent && api.last_unanswered()) kept.push_back(std::move(update));
    }
    if (kept.size() == record.service.undelivered.size()) continue;
    record.service.undelivered = std::move(kept);
    // Unwritten, the delivered updates are sent again next time: a repeat the service
    // takes as it took the first. Nothing is lost, so the error is not kept.
    (void)journal::write_record(data_folder, record);
  }
  return delivered;
}

}  // namespace zun::session

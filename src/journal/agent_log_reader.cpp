/*
 * Returns the end of one issue's agent log for a recorded session. The session record tells
 * whether the issue was worked on and has a log, the path is then built from the session,
 * repository and number, and at most max_bytes are read from the end of the file. Each way this
 * can fail has its own message, and the descriptor is closed on every path after a successful
 * open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "journal/history.h"
#include "journal/private_folder.h"
#include "support/platform.h"
#include "support/regular_file.h"
#include "support/text.h"

namespace zun::journal {
namespace fs = std::filesystem;

Result<AgentLogTail> read_agent_log(const fs::path& data_folder, const std::string& session_id,
                                    const std::string& issue_id, std::uint64_t max_bytes) {
  ZUN_TRY_LET(record, read_record(data_folder, session_id));
  // The search runs from the back, so the latest item wins when an issue appears more than once.
  const auto item = std::find_if(record.items.rbegin(), record.items.rend(),
                                 [&](const HistoryItem& i) { return i.issue_id == issue_id; });
  if (item == record.items.rend())
    return fail("ZUN session " + session_id + " worked on no issue " + issue_id + ".");
  if (!item->log_path)
    return fail("The agent has not started on " + issue_id + " in ZUN session " + session_id + ", so it has no log yet.");
  // The path is formed from the sanitised names, never taken from the file.
  const fs::path path = agent_log_file(data_folder, session_id, item->repo, item->number);
  auto folder = open_private_folder(data_folder, {"logs", journal_name(session_id)}, false);
  if (!folder) return fail("Could not read the agent log " + path.string() + ": " + folder.error() + ".");
  // A folder that is not open gives -1 instead of an error, which leads to the "no longer on"
  // message below.
  const auto opened = folder->open() ? files::open_regular_file(path) : Result<int>(-1);
  if (!opened) {
    // The reader names the path; said once here.
    std::string error = opened.error();
    // Avoids naming the path twice: an error that starts with the path goes on with "it" instead.
    if (error.starts_with(path.string() + " ")) error = "it" + error.substr(path.string().size());
    return fail("Could not read the agent log " + path.string() + ": " + error + ".");
  }
  const int fd = *opened;
  if (fd < 0) return fail("The agent log of " + issue_id + " is no longer on " + std::string(platform::kThisMachine) + ": " +
                                path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int stat_error = errno;
    ::close(fd);
    return fail("Could not read the agent log " + path.string() + ": " + std::strerror(stat_error));
  }
  AgentLogTail tail;
  tail.path = path.string();
  tail.size = static_cast<std::uint64_t>(st.st_size);
  // With a size of 1000 and max_bytes of 300, reading starts at offset 700 and the result is
  // marked truncated. A max_bytes at or above the size returns the whole file.
  const std::uint64_t want = std::min(tail.size, max_bytes);
  tail.truncated = want < tail.size;
  std::string bytes(want, '\0');
  std::uint64_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, bytes.data() + got, want - got, static_cast<off_t>(tail.size - want + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the file shrank meanwhile (compaction): answer what was read
    got += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // Cuts off the zero bytes that were set aside but never filled when reading stopped early.
  bytes.resize(got);
  std::string_view view = bytes;
  // A cut inside a UTF-8 sequence: start at the next character instead.
  if (tail.truncated) {
    // A UTF-8 character has at most three continuation bytes, so the loop needs no more steps;
    // further stray ones are left to the lossy conversion.
    for (int i = 0; i < 3 && !view.empty() && (static_cast<unsigned char>(view.front()) & 0xC0) == 0x80; ++i)
      view.remove_prefix(1);
  }
  tail.text = text::from_utf8_lossy(view);
  return tail;
}

}  // namespace zun::journal

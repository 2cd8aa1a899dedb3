#pragma once
// One agent run's output, written to its log file as it arrives.
//
// The log is capped so that a runaway agent cannot fill the disk: the first `head`
// bytes are kept as written, then one marker line, then the last `tail` bytes. The
// file is written straight through (`tail -f` follows it); whenever the part after
// the head grows past twice the tail, it is compacted in place (the head stays, the
// marker is rewritten, the last `tail` bytes move up behind it, the file is cut).
// So the file never exceeds head + marker + 2 * tail, each byte is moved at most a
// few times, and memory use is one fixed copy buffer whatever the agent writes.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace zun::journal {

struct LogLimits {
  std::uint64_t head = 1u << 20;  // 1 MiB
  std::uint64_t tail = 8u << 20;  // 8 MiB
};

// "\n[zun.velto left out <n> bytes of agent output here]\n"
std::string dropped_marker(std::uint64_t dropped);

class AgentLog {
 public:
  // Creates the log (or empties an existing one) with permission bits 0600; missing
  // folders are created 0700. A failure only makes the log incomplete. With a
  // `trusted_root` that holds the path, the folders between the two are opened
  // without following a symbolic link: a link there makes the log incomplete.
  explicit AgentLog(std::filesystem::path path, LogLimits limits = {},
                    const std::filesystem::path& trusted_root = {});
  // Continues an existing log (a further run of the same issue), opened as the
  // constructor opens it: what it holds stays as it is and the new bytes follow,
  // cut to the limits on their own.
  static std::unique_ptr<AgentLog> continued(std::filesystem::path path, LogLimits limits = {},
                                             const std::filesystem::path& trusted_root = {});
  ~AgentLog();
  AgentLog(const AgentLog&) = delete;
  AgentLog& operator=(const AgentLog&) = delete;

  // Appends bytes; never fails towards the caller.
  void write(std::string_view bytes);
  // Cuts the log to its final shape and closes it. Called by the destructor too.
  void finish();

  // False once anything could not be written: the log lacks output it should hold.
  bool complete() const { return !failed_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  AgentLog() = default;
  void open_file(const std::filesystem::path& trusted_root, bool keep);
  void compact(std::uint64_t keep);
  void fail();

  std::filesystem::path path_;
  LogLimits limits_;
  int fd_ = -1;
  bool failed_ = false;
  std::uint64_t size_ = 0;        // bytes in the file
  std::uint64_t data_start_ = 0;  // where the bytes after the head (and marker) begin
  std::uint64_t dropped_ = 0;     // bytes left out so far
};

}  // namespace zun::journal

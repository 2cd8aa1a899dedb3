/*
 * Writes an agent's output to a private log file and keeps it within limits by cutting out the
 * middle. open_file sets up the descriptor, write appends at size_ and calls compact when the part
 * from data_start_ on grows too long, and finish makes the last cut and closes. An error goes
 * through fail or sets failed_, and once the descriptor is gone further writes are ignored.
 */
#include "journal/agent_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "journal/private_folder.h"

namespace zun::journal {
namespace fs = std::filesystem;

namespace {

// pwrite may store fewer bytes than asked, so the loop goes on from where it stopped; an
// interrupted call is repeated.
bool write_all_at(int fd, const char* data, std::uint64_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::uint64_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::string dropped_marker(std::uint64_t dropped) {
  return "\n[zun.velto left out " + std::to_string(dropped) + " bytes of agent output here]\n";
}

AgentLog::AgentLog(fs::path path, LogLimits limits, const fs::path& trusted_root)
    : path_(std::move(path)), limits_(limits) {
  open_file(trusted_root, false);
}

std::unique_ptr<AgentLog> AgentLog::continued(fs::path path, LogLimits limits, const fs::path& trusted_root) {
  std::unique_ptr<AgentLog> log(new AgentLog());
  log->path_ = std::move(path);
  log->limits_ = limits;
  log->open_file(trusted_root, true);
  struct stat st {};
  if (log->fd_ < 0) return log;
  if (::fstat(log->fd_, &st) != 0) {
    log->fail();
    return log;
  }
  // The earlier runs' bytes count as this run's head.
  log->size_ = static_cast<std::uint64_t>(st.st_size);
  // Raising the head protects the earlier output from compaction: with 3 MiB in the file and a
  // head of 1 MiB, the first 4 MiB stay as written.
  log->limits_.head += log->size_;
  return log;
}

void AgentLog::open_file(const fs::path& trusted_root, bool keep) {
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (keep ? 0 : O_TRUNC);
  std::error_code ec;
  const fs::path folder = path_.parent_path();
  const fs::path relative = trusted_root.empty() ? fs::path() : folder.lexically_relative(trusted_root);
  // A path outside the root yields a relative path that starts with "..", and it is opened the
  // plain way below, as is a log without a root.
  if (!relative.empty() && *relative.begin() != "..") {
    std::vector<std::string> components;
    for (const auto& part : relative)
      if (part != ".") components.push_back(part.native());
    auto opened = open_private_folder(trusted_root, components, true);
    if (!opened) {
      failed_ = true;
      return;
    }
    fd_ = ::openat(opened->fd(), path_.filename().c_str(), flags, 0600);
  } else {
    if (!folder.empty() && !fs::is_directory(folder, ec)) {
      fs::create_directories(folder, ec);
      fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    fd_ = ::open(path_.c_str(), flags, 0600);
  }
  if (fd_ < 0) {
    failed_ = true;
    return;
  }
  // An existing file keeps its bits through O_CREAT; the log is private either way.
  if (::fchmod(fd_, 0600) != 0) fail();
}

AgentLog::~AgentLog() { finish(); }

void AgentLog::fail() {
  failed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void AgentLog::write(std::string_view bytes) {
  if (fd_ < 0 || bytes.empty()) return;
  if (!write_all_at(fd_, bytes.data(), bytes.size(), size_)) return fail();
  size_ += bytes.size();
  if (dropped_ == 0 && data_start_ == 0) {
    if (size_ <= limits_.head) return;
    // From here on the bytes behind the head may be dropped; until the first compaction no marker
    // lies between them.
    data_start_ = limits_.head;
  }
  // Waiting for twice the tail spreads the cost of moving, as each compaction needs about one more
  // tail of output before it.
  if (size_ - data_start_ > 2 * limits_.tail) compact(limits_.tail);
}

// Keeps the head, rewrites the marker and moves the last `keep` bytes behind it.
void AgentLog::compact(std::uint64_t keep) {
  const std::uint64_t from = size_ - keep;
  // data_start_ lies behind the old marker, so only agent output is counted. With head 100, tail
  // 50 and size 210, `from` is 160 and 60 bytes go; the marker takes 52, so the tail moves to 152
  // and the size becomes 202.
  const std::string marker = dropped_marker(dropped_ + (from - data_start_));
  const std::uint64_t to = limits_.head + marker.size();
  if (to > from) return;  // dropping fewer bytes than the marker takes gains nothing
  dropped_ += from - data_start_;
  // The marker and the moved bytes land before `from`: a forward copy never reads
  // a byte it has already overwritten.
  if (!write_all_at(fd_, marker.data(), marker.size(), limits_.head)) return fail();
  static thread_local char buffer[1 << 16];
  for (std::uint64_t done = 0; done < keep;) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, keep - done);
    const ssize_t n = ::pread(fd_, buffer, want, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    // Reaching the end early means the file is shorter than size_ says, so the log can no longer
    // be trusted.
    if (n <= 0) return fail();
    if (!write_all_at(fd_, buffer, static_cast<std::uint64_t>(n), to + done)) return fail();
    done += static_cast<std::uint64_t>(n);
  }
  if (::ftruncate(fd_, static_cast<off_t>(to + keep)) != 0) return fail();
  size_ = to + keep;
  data_start_ = to;
}

void AgentLog::finish() {
  if (fd_ < 0) return;
  if (data_start_ > 0 && size_ - data_start_ > limits_.tail) compact(limits_.tail);
  // compact may have failed and closed the file already, hence the second test. close can report a
  // delayed write error, which makes the log incomplete.
  if (fd_ >= 0 && ::close(fd_) != 0) failed_ = true;
  fd_ = -1;
}

}  // namespace zun::journal

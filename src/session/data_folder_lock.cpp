#include "session/data_folder_lock.h"

#include "session/proc_locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

namespace zun::session {
namespace fs = std::filesystem;

namespace {

std::string os_text(int error) { return std::strerror(error); }

// The decimal process id a holder wrote, or nullopt when the text is not one.
std::optional<pid_t> recorded_pid(int fd) {
  char buffer[32];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  long value = 0;
  const auto [end, error] = std::from_chars(buffer, buffer + n, value);
  if (error != std::errc() || end == buffer || value <= 0 || end == buffer + n || *end != '\n')
    return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

DataFolderLock::DataFolderLock(const fs::path& data_folder) {
  std::error_code ignored;
  fs::create_directories(data_folder, ignored);
  const fs::path file = data_folder / kSessionLockFileName;
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  int taken;
  do {
    taken = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (taken != 0 && errno == EINTR);
  if (taken == 0) {
    // Who holds it, for `zun-velto-cli stop`; a failed write only leaves that unknown.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) == 0) [[maybe_unused]] auto written = ::pwrite(fd_, pid.data(), pid.size(), 0);
    return;
  }
  busy_ = errno == EWOULDBLOCK;
  ::close(fd_);
  fd_ = -1;
}

DataFolderLock::~DataFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the only descriptor releases the lock
}

Result<std::optional<pid_t>> lock_holder(const fs::path& data_folder) {
  const fs::path path = data_folder / kSessionLockFileName;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<pid_t>();
    return fail("Could not read " + path.string() + ": " + os_text(errno));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat file {};
  if (::fstat(fd, &file) != 0) return fail("Could not read " + path.string() + ": " + os_text(errno));
  if (!S_ISREG(file.st_mode)) return fail(path.string() + " is not a regular file.");

  // A holder writes its id right after taking the lock: look again for a moment
  // before giving up on a record that does not match yet.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
#ifdef __linux__
    ZUN_TRY_LET(holder, flock_holder(file));
    if (!holder) return std::optional<pid_t>();
    if (recorded_pid(fd) == *holder) return holder;
#else
    // A probe with a shared lock: granted only while nobody holds the exclusive one.
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      return std::optional<pid_t>();
    }
    if (errno != EWOULDBLOCK) return fail("Could not read " + path.string() + ": " + os_text(errno));
    const auto first = recorded_pid(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (first && recorded_pid(fd) == first && ::kill(*first, 0) == 0) return first;
#endif
  }
  return fail("The process that holds " + path.string() + " did not record its id in it.");
}

}  // namespace zun::session

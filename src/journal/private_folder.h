#pragma once
// The journal's folders under the data folder ("history", "logs/<session>"), opened
// one component at a time without following a symbolic link: a link planted at any
// of them never leads a journal or log write, or a read, outside the data folder.
// The data folder itself is the user's and is taken as it is.
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace zun::journal {

// An open folder descriptor, closed with the object.
class FolderHandle {
 public:
  FolderHandle() = default;
  explicit FolderHandle(int fd) : fd_(fd) {}
  ~FolderHandle();
  FolderHandle(FolderHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;

  int fd() const { return fd_; }
  bool open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "<path> is a symbolic link, not a folder"
std::string link_refusal(const std::filesystem::path& path);

// Opens <base>/<components...>. With `create`, missing components are made with
// permission bits 0700 (the base and its ancestors with the process defaults).
// Without it, a missing component answers a handle that is not open. Fails when a
// component is a symbolic link or not a folder, or on an operating-system error
// (its text, naming the path).
Result<FolderHandle> open_private_folder(const std::filesystem::path& base,
                                         const std::vector<std::string>& components, bool create);

}  // namespace zun::journal

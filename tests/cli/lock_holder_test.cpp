// Who holds a data folder's session lock, as zun-velto-cli stop finds it: the id the
// holder recorded, answered only while that process really holds the lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "fixtures/temp_dir.h"
#include "session/data_folder_lock.h"

namespace zun {
namespace {

TEST(LockHolder, AnswersTheRecordedHolderOnlyWhileItHoldsTheLock) {
  test::TempDir root;
  const auto data = root / "data";
  const auto file = data / session::kSessionLockFileName;

  auto none = session::lock_holder(data);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value()) << "no lock file";

  {
    const session::DataFolderLock lock(data);
    ASSERT_FALSE(lock.busy());
    EXPECT_EQ(test::read_file(file), std::to_string(::getpid()) + "\n");
    auto held = session::lock_holder(data);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_EQ(*held, ::getpid());
  }

  // Released: the record stays in the file but names nobody who holds the lock.
  EXPECT_EQ(test::read_file(file), std::to_string(::getpid()) + "\n");
  auto released = session::lock_holder(data);
  ASSERT_TRUE(released.has_value()) << released.error();
  EXPECT_FALSE(released->has_value());
}

}  // namespace
}  // namespace zun

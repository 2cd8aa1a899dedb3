// The words texts for people use for the machine.
#include <gtest/gtest.h>

#include "fixtures/machine_words.h"
#include "support/platform.h"

namespace zun {
namespace {

TEST(MachineWords, NameTheMacOnlyOnMacOS) {
#ifdef __APPLE__
  EXPECT_EQ(platform::kThisMachine, "this Mac");
  EXPECT_EQ(platform::kThisMachineCapitalised, "This Mac");
  // Here the words are already right, so the text must come back unchanged.
  EXPECT_EQ(test::on_this_machine("This Mac may sleep; this Mac and this Mac."),
            "This Mac may sleep; this Mac and this Mac.");
#else
  EXPECT_EQ(platform::kThisMachine, "this computer");
  EXPECT_EQ(platform::kThisMachineCapitalised, "This computer");
  EXPECT_EQ(test::on_this_machine("This Mac may sleep; this Mac and this Mac."),
            "This computer may sleep; this computer and this computer.");
#endif
  // The match is on plain text and does not look for the end of a word: "this Mac" is replaced
  // inside "this Macintosh-free", and "intosh-free" stays behind it.
  EXPECT_EQ(test::on_this_machine("this Macintosh-free text"), std::string(platform::kThisMachine) + "intosh-free text");
}

}  // namespace
}  // namespace zun

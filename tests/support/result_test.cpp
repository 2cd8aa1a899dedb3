/*
 * Two stub steps, one giving a value and one only a status, are chained in both(), which returns
 * early on an error. Each step logs its name in a list passed by reference, so the test can
 * compare the outcome and also which steps ran.
 */
#include "support/result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zun {
namespace {

Result<int> number(bool ok, std::vector<std::string>& calls) {
  calls.push_back("number");
  if (!ok) return fail("no number");
  return 7;
}

Status check(bool ok, std::vector<std::string>& calls) {
  calls.push_back("check");
  if (!ok) return fail("check failed");
  return {};
}

Result<std::string> both(bool number_ok, bool check_ok, std::vector<std::string>& calls) {
  // A failure returns from both() here, so check() is not called and the log holds only "number".
  // When both steps succeed, 7 is doubled to "14".
  ZUN_TRY_LET(value, number(number_ok, calls));
  ZUN_TRY(check(check_ok, calls));
  return std::to_string(value * 2);
}

TEST(ResultForwarding, TheFirstErrorEndsTheFunctionAndReachesTheCaller) {
  struct Case {
    bool number_ok;
    bool check_ok;
    Result<std::string> expected;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, true, std::string("14"), {"number", "check"}},
      {false, true, fail("no number"), {"number"}},
      {true, false, fail("check failed"), {"number", "check"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    EXPECT_EQ(both(c.number_ok, c.check_ok, calls), c.expected);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
}  // namespace zun

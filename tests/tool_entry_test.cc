#include <gtest/gtest.h>

#include "testing/processes.h"

namespace tulkan::testing {
namespace {

TEST(ToolEntryTest, ListsServicesOfARealDaemon) {
  TestManager manager;
  ASSERT_GT(manager.startEcho({"beta", "alpha=demo.IAlpha"}), 0);
  const RunResult result = manager.tulkan({"list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Found 2 services:\n0\talpha: [demo.IAlpha]\n1\tbeta: [tulkan.IEcho]\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace tulkan::testing

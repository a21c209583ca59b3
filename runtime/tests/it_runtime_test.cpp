#include "support/process.hpp"

#include <gtest/gtest.h>

using namespace kvtest;

TEST(RuntimeCommandLine, VersionPrintsTheVersion) {
  auto r = run({runtimeBinary(), "version", "whatever"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0.1.17\n");
}

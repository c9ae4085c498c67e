// The open-descriptor limit: raised from a low soft limit to the hard one.
#include "platform/fd_limit.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>

namespace qh::platform {
namespace {

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  uint64_t ceiling = original.rlim_max;
  if (original.rlim_max == RLIM_INFINITY) {
    std::ifstream in("/proc/sys/fs/nr_open");
    ASSERT_TRUE(in >> ceiling);
  }
  ASSERT_GT(ceiling, 64u);

  rlimit low = original;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const auto before = descriptor_limit();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->soft, 64u);

  const auto raised = raise_descriptor_limit();
  ASSERT_TRUE(raised);
  EXPECT_EQ(raised->soft, ceiling);
  EXPECT_EQ(descriptor_limit()->soft, ceiling);
  // Already at the top: nothing changes.
  EXPECT_EQ(raise_descriptor_limit()->soft, ceiling);

  ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace qh::platform

#include "common/descriptors.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// High numbers, so that nothing of the test runner's own is closed.
TEST(Descriptors, EveryOneFromTheFirstIsClosedAndNoneBelowIt) {
  int kept = dup2(0, 300);
  ASSERT_EQ(kept, 300);
  for (int fd : {301, 302, 500}) ASSERT_EQ(dup2(0, fd), fd);
  common::close_descriptors_from(301);
  EXPECT_TRUE(is_open(300));
  for (int fd : {301, 302, 500}) EXPECT_FALSE(is_open(fd)) << fd;
  close(kept);
}

}  // namespace

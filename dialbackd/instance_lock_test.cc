#include "dialbackd/instance_lock.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace dialbackd {
namespace {

TEST(InstanceLockProbe, SeesOnlyAnExclusiveFlockAndNeverTakesIt) {
  char dir[] = "/tmp/instance_lock_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/dialbackd.pid";
  int holder = -1;
  EXPECT_EQ(probe_instance_lock(path.c_str(), holder), lock_state::free);  // no file
  EXPECT_EQ(holder, 0);
  // The daemon's own way in, from a child that goes on holding it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    int ignored = 0;
    char byte = take_instance_lock(path.c_str(), ignored) == lock_outcome::taken ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  EXPECT_EQ(probe_instance_lock(path.c_str(), holder), lock_state::held);
  EXPECT_EQ(holder, child);
  // The probe left the lock as it was: the holder still has it alone.
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_NE(flock(fd, LOCK_SH | LOCK_NB), 0);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(probe_instance_lock(path.c_str(), holder), lock_state::free);
  // A shared lock is nobody's instance lock.
  ASSERT_EQ(flock(fd, LOCK_SH), 0);
  EXPECT_EQ(probe_instance_lock(path.c_str(), holder), lock_state::free);
  close(fd);
  close(ready[0]);
  close(ready[1]);
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace dialbackd

/*
 * Checks opening and creating beneath a directory descriptor against a tree that holds links, a
 * FIFO and a socket. A fixture builds the tree in a scratch directory, and the parameterized tests
 * run over it twice, with openat2 switched on and then off through a process-wide flag. Results
 * are judged by errno, by the failed_at length and by looking outside the stick for anything that
 * a followed link would have changed. The seccomp test works in a forked child, where the change
 * from one walk to the other happens by itself.
 */
#include "mediapull/beneath.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "mediapull/test_support.h"

namespace {

using mediapull::make_directory_beneath;
using mediapull::open_directory_beneath;
using mediapull::open_file_beneath;
using mediapull_test::read_file;
using mediapull_test::write_file;

// A stick laid out by someone else, and a directory of the appliance that
// its links point into.
struct hostile_stick {
  mediapull_test::scratch_dir root;
  common::unique_fd stick;
  std::string outside;

  hostile_stick() {
    outside = root / "appliance.d";
    mkdir(outside.c_str(), 0755);
    write_file(outside + "/secret", "root's");
    std::string s = root / "stick";
    mkdir(s.c_str(), 0755);
    mkdir((s + "/dir").c_str(), 0755);
    mkdir((s + "/dir/sub").c_str(), 0755);
    write_file(s + "/dir/file", "photo");
    symlink(outside.c_str(), (s + "/link").c_str());
    symlink(outside.c_str(), (s + "/dir/link").c_str());
    symlink((outside + "/secret").c_str(), (s + "/dir/file-link").c_str());
    // The target does not exist, so a create that followed this link would leave a new file in
    // appliance.d; the tests look for one there afterwards.
    symlink((outside + "/new").c_str(), (s + "/dir/dangling").c_str());
    // Leads back to the stick itself, so RESOLVE_BENEATH alone would let it pass: its ELOOP shows
    // that links are refused wherever they point.
    symlink("..", (s + "/dir/up").c_str());
    mkfifo((s + "/dir/fifo").c_str(), 0644);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socket_path = s + "/dir/socket";
    // Strictly shorter, so that the last copied byte is still followed by a zero from the cleared
    // address.
    if (socket_path.size() < sizeof address.sun_path) {
      socket_path.copy(address.sun_path, socket_path.size());
      // The descriptor is needed for the bind alone; the socket's name stays in the directory
      // after it is closed.
      common::unique_fd bound(socket(AF_UNIX, SOCK_STREAM, 0));
      bind(bound.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    stick.reset(open(s.c_str(), O_RDONLY | O_DIRECTORY));
  }
};

// Each case under both walks: openat2's, and the per-step one of kernels
// before 5.6.
class Beneath : public testing::TestWithParam<bool> {
 protected:
  // The flag belongs to the process, not to the fixture, and an ENOSYS also clears it. It is
  // therefore set before each test and put back to true after it.
  void SetUp() override { mediapull::beneath_use_openat2(GetParam()); }
  void TearDown() override { mediapull::beneath_use_openat2(true); }
  hostile_stick stick;
};

INSTANTIATE_TEST_SUITE_P(Walks, Beneath, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Openat2" : "PerStep");
                         });

TEST_P(Beneath, DirectoriesOpenOnlyWithoutALinkOnTheWay) {
  struct {
    const char* path;
    int error;
    // Length of the path through the failing component: "dir/missing/x" fails at "dir/missing", 11
    // characters. A path of the wrong form is refused before any walk and reports its full length,
    // so "dir/./sub" gives 9. The zeros of the successful rows are not compared.
    std::size_t failed_at;
  } cases[] = {
      {"dir", 0, 0},
      {"dir/sub", 0, 0},
      {"link", ELOOP, 4},
      {"dir/link", ELOOP, 8},
      {"link/x", ELOOP, 4},
      {"dir/up", ELOOP, 6},
      {"dir/file", ENOTDIR, 8},
      {"dir/file/x", ENOTDIR, 8},
      {"dir/fifo", ENOTDIR, 8},
      {"dir/missing/x", ENOENT, 11},
      {"../stick", EINVAL, 8},
      {"/etc", EINVAL, 4},
      {"dir//sub", EINVAL, 8},
      {"dir/./sub", EINVAL, 9},
      {"", EINVAL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    common::unique_fd opened;
    // No row expects 99, so a refusal that leaves failed_at unset is noticed.
    std::size_t failed_at = 99;
    EXPECT_EQ(open_directory_beneath(stick.stick.get(), c.path, opened, &failed_at), c.error);
    EXPECT_EQ(opened.valid(), c.error == 0);
    if (c.error != 0) EXPECT_EQ(failed_at, c.failed_at);
  }
  common::unique_fd sub;
  ASSERT_EQ(open_directory_beneath(stick.stick.get(), "dir/sub", sub), 0);
  struct stat through;
  struct stat direct;
  ASSERT_EQ(fstat(sub.get(), &through), 0);
  ASSERT_EQ(stat((stick.root / "stick/dir/sub").c_str(), &direct), 0);
  // Equal inode numbers show that the descriptor is the directory named, not its parent or another
  // one on the way.
  EXPECT_EQ(through.st_ino, direct.st_ino);
}

TEST_P(Beneath, DirectoriesAreMadeOnlyInPlace) {
  int s = stick.stick.get();
  EXPECT_EQ(make_directory_beneath(s, "dir/new", 0755), 0);
  EXPECT_EQ(make_directory_beneath(s, "dir/new", 0755), EEXIST);
  std::size_t failed_at = 0;
  // The parent opens and mkdirat meets the link at the last name, so the failure is at the full
  // length, 12. In "link/new" below the parent itself is the link, and the length is 4.
  EXPECT_EQ(make_directory_beneath(s, "dir/dangling", 0755, &failed_at), EEXIST);
  EXPECT_EQ(failed_at, 12u);
  EXPECT_EQ(make_directory_beneath(s, "link/new", 0755, &failed_at), ELOOP);
  EXPECT_EQ(failed_at, 4u);
  EXPECT_EQ(make_directory_beneath(s, "missing/new", 0755), ENOENT);
  EXPECT_EQ(make_directory_beneath(s, "../new", 0755), EINVAL);
  struct stat status;
  EXPECT_EQ(stat((stick.root / "stick/dir/new").c_str(), &status), 0);
  // lstat, so that even a link left at that name would count as something made outside.
  EXPECT_NE(lstat((stick.outside + "/new").c_str(), &status), 0);
}

TEST_P(Beneath, FilesOpenOnlyWhenRegularAndNeverBlock) {
  int s = stick.stick.get();
  struct {
    const char* path;
    // The flags choose the route. O_CREAT with O_EXCL skips the look at the name, and openat
    // itself answers EEXIST for the link; the other rows on "dir/dangling" and "dir/file-link" get
    // ELOOP from the look.
    int flags;
    int error;
  } cases[] = {
      {"dir/file", O_RDONLY, 0},
      {"dir/file", O_WRONLY | O_APPEND | O_CREAT, 0},
      {"dir/file-link", O_RDONLY, ELOOP},
      {"dir/file-link", O_WRONLY | O_APPEND | O_CREAT, ELOOP},
      {"dir/dangling", O_WRONLY | O_CREAT, ELOOP},
      {"dir/dangling", O_WRONLY | O_CREAT | O_EXCL, EEXIST},
      {"link/secret", O_RDONLY, ELOOP},
      {"dir/fifo", O_RDONLY, EINVAL},
      {"dir/fifo", O_WRONLY | O_APPEND | O_CREAT, EINVAL},
      {"dir/socket", O_RDONLY, EINVAL},
      {"dir/sub", O_RDONLY, EISDIR},
      {"dir/missing", O_RDONLY, ENOENT},
      {"dir/file/x", O_RDONLY, ENOTDIR},
      {"dir/../dir/file", O_RDONLY, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
    common::unique_fd opened;
    // With openat2 on, a refusal by the quick route is not final: "dir/sub" gives EINVAL there,
    // and the second look at the name turns it into the EISDIR expected here.
    EXPECT_EQ(open_file_beneath(s, c.path, c.flags, 0644, opened), c.error);
    EXPECT_EQ(opened.valid(), c.error == 0);
    // The open adds O_NONBLOCK for its own protection; no row asks for it, so it must be cleared
    // again before the caller gets the file.
    if (opened) EXPECT_EQ(fcntl(opened.get(), F_GETFL) & O_NONBLOCK, 0);
  }
  common::unique_fd made;
  // Nothing has this name yet, so the lookup of an existing file ends in ENOENT and the file is
  // created through its parent's descriptor.
  ASSERT_EQ(open_file_beneath(s, "dir/record", O_WRONLY | O_APPEND | O_CREAT, 0644, made), 0);
  ASSERT_EQ(write(made.get(), "line\n", 5), 5);
  EXPECT_EQ(read_file(stick.root / "stick/dir/record"), "line\n");
  EXPECT_EQ(read_file(stick.outside + "/secret"), "root's");
  struct stat status;
  EXPECT_NE(lstat((stick.outside + "/new").c_str(), &status), 0);
}

TEST_P(Beneath, ADeviceNodeIsNeverOpened) {
  std::string node = stick.root / "stick/dir/null";
  // Making a device node takes a privilege that an ordinary user lacks, hence the skip.
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "no device nodes here: " << std::strerror(errno);
  common::unique_fd opened;
  EXPECT_EQ(open_file_beneath(stick.stick.get(), "dir/null", O_RDONLY, 0, opened), EINVAL);
  EXPECT_EQ(open_file_beneath(stick.stick.get(), "dir/null", O_WRONLY | O_CREAT, 0, opened),
            EINVAL);
  EXPECT_FALSE(opened.valid());
}

#ifdef SYS_openat2
// A kernel before 5.6 refuses openat2 with ENOSYS: shown by a filter that
// makes it do so, in a child of the test's own.  The walk goes on step by
// step and still refuses links.
TEST(BeneathOnAnOldKernel, OpenatTwoRefusedWithEnosysFallsBackToTheStepWalk) {
  // Built before the fork: the child inherits the open descriptor, and the parent keeps the tree
  // until the child is done.
  hostile_stick stick;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Loads the system call number and compares it: on openat2 the jump of 0 goes on to the ENOSYS
    // return, on any other number the jump of 1 passes over it to the allow.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),  // seccomp_data.nr
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
    // An unprivileged process may install a filter only after giving up new privileges, so the
    // order of the two calls matters. A filter cannot be taken off again, which is why it goes
    // into a child.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0)
      _exit(77);  // no filters here (an emulator)
    // The first open below must really try openat2, so that the ENOSYS clears the flag; the opens
    // after it then walk by steps at once.
    mediapull::beneath_use_openat2(true);
    common::unique_fd opened;
    std::size_t failed_at = 0;
    // A failed expectation in the child would not reach the parent's test result, so the checks
    // are joined into one value and handed over as the exit status.
    bool ok = open_directory_beneath(stick.stick.get(), "dir/sub", opened) == 0 &&
              open_directory_beneath(stick.stick.get(), "dir/link", opened, &failed_at) == ELOOP &&
              failed_at == 8 &&
              open_file_beneath(stick.stick.get(), "dir/file", O_RDONLY, 0, opened) == 0 &&
              open_file_beneath(stick.stick.get(), "dir/file-link", O_RDONLY, 0, opened) == ELOOP;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so this comes before the test for 77.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace

/*
 * Checks reading, rewriting and locking of the store on a real file in a fresh directory under
 * /tmp. The tests lay down the file's bytes themselves, have the store read or written, and
 * compare the results with the exact bytes, messages or records expected. The three ways of
 * rewriting are also called directly, with the same records and the same expected file. The lock
 * tests need no second process: a flock belongs to one opening of the file, so another open of the
 * path in the same process has to wait for it too.
 */
#include "budget/store.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/file.h>
#include <thread>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "budget/codec.h"
#include "budget/mount_root.h"
#include "budget/store_rewrite.h"
#include "common/clock.h"

namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mkdtemp(dir_), nullptr);
    path_ = std::string(dir_) + "/call-budget.conf";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_);
  }

  // The stream is a temporary, closed at the end of its statement, so the bytes are written before
  // the mode is set. chmod ignores the umask, so a test gets exactly the mode it names.
  void put(const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(path_, std::ios::binary) << bytes;
    chmod(path_.c_str(), mode);
  }
  std::string contents() const {
    std::ifstream in(path_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Reads the store; returns what went to standard error.
  std::string read_store(budget::budget_store& store, int expected_status) {
    store.path = path_.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(budget::store_read(store), expected_status);
    return testing::internal::GetCapturedStderr();
  }
  // Names that begin with a dot are left out, which drops . and .. themselves; a leftover
  // call-budget.conf.new would count, so 1 means the store alone.
  int entries() const {
    int count = 0;
    DIR* d = opendir(dir_);
    while (dirent* entry = readdir(d)) count += entry->d_name[0] != '.';
    closedir(d);
    return count;
  }

  char dir_[32] = "/tmp/budget-store-XXXXXX";
  std::string path_;
};

// The length is passed because these bytes hold zeros: a count of 0 is four zero bytes, which a
// string read up to the first zero would turn into an empty one.
std::string count_bytes(std::int32_t count) {
  unsigned char bytes[4];
  budget::store_le32(bytes, count);
  return std::string(reinterpret_cast<char*>(bytes), 4);
}

std::string record_bytes(const char* name, std::int32_t period) {
  budget::budget_record record{};
  std::strcpy(record.name, name);
  record.period = period;
  unsigned char bytes[budget::record_size];
  budget::encode_record(record, bytes);
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

TEST_F(StoreTest, EachUnreadableStoreGetsItsOwnMessageAndStaysAsItWas) {
  // The first two end before the four bytes of the count are complete, the third announces two
  // records and holds one, and the last two have a negative count, down to the lowest 32-bit
  // value.
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", "Can't read the #settings!\n"},
      {"\x01\x00\x00", "Can't read the #settings!\n"},
      {count_bytes(2) + record_bytes("a", 1), "Can not Read the FILE!!\n"},
      {count_bytes(-1), "Invalid #settings in the FILE!\n"},
      {count_bytes(-2147483647 - 1), "Invalid #settings in the FILE!\n"},
  };
  for (const Case& c : cases) {
    put(c.bytes);
    budget::budget_store store;
    EXPECT_EQ(read_store(store, 1), c.message);
    EXPECT_EQ(contents(), c.bytes);
  }
  unlink(path_.c_str());
  budget::budget_store store;
  EXPECT_EQ(read_store(store, 1), "Can't Open the FILE!\n");
  EXPECT_EQ(access(path_.c_str(), F_OK), -1);
}

TEST_F(StoreTest, ReadsTheRecordsWithAZeroSpareAndIgnoresTrailingBytes) {
  put(count_bytes(2) + record_bytes("a", 1) + record_bytes("b", 2) + "trailing");
  budget::budget_store store;
  EXPECT_EQ(read_store(store, 0), "");
  ASSERT_EQ(store.count, 2);
  EXPECT_STREQ(store.records[1].name, "b");
  EXPECT_EQ(store.records[1].period, 2);
  budget::budget_record zero{};
  // Index 2 is one past the last record read: the array has to reach that far, and the file's
  // trailing bytes must not have landed there.
  EXPECT_EQ(std::memcmp(&store.records[2], &zero, sizeof zero), 0);
}

TEST_F(StoreTest, RewriteReplacesTheFileWholeKeepingItsModeAndLeavingNoTemporary) {
  put(count_bytes(2) + record_bytes("a", 1) + record_bytes("b", 2) + "trailing", 0640);
  budget::budget_store store;
  read_store(store, 0);
  store.records[0].period = 9;
  ASSERT_EQ(budget::store_write(store, 2), 0);
  EXPECT_EQ(contents(), count_bytes(2) + record_bytes("a", 9) + record_bytes("b", 2));
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), 1);

  ASSERT_EQ(budget::store_write(store, 0), 0);
  EXPECT_EQ(contents(), count_bytes(0));
}

TEST_F(StoreTest, AStoreOpenedForReadingOnlyIsNotWritten) {
  put(count_bytes(0));
  budget::budget_store store;
  read_store(store, 0);
  store.writable = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(budget::store_write(store, 0), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Can't Open the File!\n");
  EXPECT_EQ(entries(), 1);
}

TEST_F(StoreTest, EveryWayOfRewritingGivesTheSameFileAndKeepsItsMode) {
  // A store that grows, one that shrinks and one that is cleared, each
  // rewritten by an unnamed and a named new file and in place.
  budget::budget_record records[3] = {};
  for (int i = 0; i < 3; ++i) {
    std::snprintf(records[i].name, sizeof records[i].name, "p%d", i);
    records[i].period = 10 + i;
  }
  const std::string old_contents[] = {
      count_bytes(2) + record_bytes("x", 1) + record_bytes("y", 2),
      count_bytes(3) + record_bytes("x", 1) + record_bytes("y", 2) + record_bytes("z", 3) + "junk",
      count_bytes(1) + record_bytes("x", 1)};
  const std::int32_t new_counts[] = {3, 1, 0};
  enum way { unnamed, named, in_place };
  common::unique_fd directory(open(dir_, O_PATH | O_DIRECTORY));
  for (int c = 0; c < 3; ++c) {
    std::string expected = count_bytes(new_counts[c]);
    for (std::int32_t i = 0; i < new_counts[c]; ++i)
      expected += record_bytes(records[i].name, records[i].period);
    for (way w : {unnamed, named, in_place}) {
      SCOPED_TRACE(testing::Message() << "case " << c << ", way " << w);
      put(old_contents[c], 0640);
      common::unique_fd fd(open(path_.c_str(), O_RDWR));
      // Taken after put, so that old has this round's size: in case 0 the file grows from 2
      // records to 3, and rewrite_in_place takes the added room from old.st_size on.
      struct stat old {};
      ASSERT_EQ(fstat(fd.get(), &old), 0);
      EXPECT_FALSE(budget::is_mount_root(fd.get()));
      budget::rewrite_result result =
          w == in_place ? budget::rewrite_in_place(fd.get(), old, records, new_counts[c])
                        : budget::replace_by_rename(directory.get(), "call-budget.conf", old,
                                                    records, new_counts[c], w == unnamed);
      EXPECT_EQ(result, budget::rewrite_result::done);
      EXPECT_EQ(contents(), expected);
      struct stat now {};
      ASSERT_EQ(stat(path_.c_str(), &now), 0);
      EXPECT_EQ(now.st_mode & 07777, 0640u);
      // A new file is made while the old one still exists, so its inode number must differ; in
      // place the number stays. Where the file system has no O_TMPFILE, the unnamed way falls back
      // to the named one and still passes.
      EXPECT_EQ(now.st_ino == old.st_ino, w == in_place);
      EXPECT_EQ(entries(), 1);
    }
  }
}

TEST_F(StoreTest, ALockHeldPastTheWaitEndsTheCommandWithItsOwnMessageAndLeavesTheCallersTimer) {
  put(count_bytes(0));
  common::unique_fd holder(open(path_.c_str(), O_RDWR));
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  // The caller's interval timer runs on and its SIGALRM action, here to
  // ignore it, is kept; a caller that left SIGALRM blocked gets it blocked.
  struct sigaction ignore {};
  struct sigaction action_before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGALRM, &ignore, &action_before), 0);
  sigset_t alarm, mask;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  sigprocmask(SIG_BLOCK, &alarm, nullptr);
  struct itimerval timer {};
  timer.it_value.tv_sec = 100;
  timer.it_interval.tv_sec = 7;
  ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);

  budget::budget_store store;
  store.wait_ms = 200;
  long long start = common::now_ms();
  EXPECT_EQ(read_store(store, 1), "Timed out waiting for the lock on the FILE!\n");
  EXPECT_GE(common::now_ms() - start, 200);
  EXPECT_EQ(contents(), count_bytes(0));

  struct itimerval left {};
  struct itimerval stopped {};
  // Stopping the timer hands back what was left of it: over 90 of the 100 seconds, unless the wait
  // had changed it. It has to stop before the old action is restored and SIGALRM unblocked, or a
  // late alarm could end the test program.
  ASSERT_EQ(setitimer(ITIMER_REAL, &stopped, &left), 0);
  EXPECT_GT(left.it_value.tv_sec, 90);
  EXPECT_EQ(left.it_interval.tv_sec, 7);
  struct sigaction action_after {};
  ASSERT_EQ(sigaction(SIGALRM, &action_before, &action_after), 0);
  EXPECT_EQ(action_after.sa_handler, SIG_IGN);
  sigprocmask(SIG_UNBLOCK, &alarm, &mask);
  EXPECT_TRUE(sigismember(&mask, SIGALRM));
}

TEST_F(StoreTest, AWaitOutlastsTheHolderAndReadsTheStoreThatReplacedTheHeldOne) {
  put(count_bytes(0));
  common::unique_fd holder(open(path_.c_str(), O_RDWR));
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  std::thread replacer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string next = path_ + ".next";
    std::ofstream(next, std::ios::binary) << count_bytes(1) + record_bytes("new", 3);
    // The rename comes before the lock is let go, so whoever then gets the lock on the old inode
    // finds another file at the path. A reader that stayed with the old one would see a count of
    // 0.
    rename(next.c_str(), path_.c_str());
    holder.reset();
  });
  budget::budget_store store;
  store.wait_ms = 60000;
  EXPECT_EQ(read_store(store, 0), "");
  // Joined before the ASSERT, which may return early: destroying a thread that is still joinable
  // ends the program.
  replacer.join();
  ASSERT_EQ(store.count, 1);
  EXPECT_STREQ(store.records[0].name, "new");
}

}  // namespace

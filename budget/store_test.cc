#include "budget/store.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "budget/codec.h"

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

}  // namespace

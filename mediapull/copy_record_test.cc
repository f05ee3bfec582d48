#include "mediapull/copy_record.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

#include "mediapull/copy.h"
#include "mediapull/name_set.h"
#include "mediapull/test_support.h"

namespace {

using mediapull::copy_record;
using mediapull::name_set;
using mediapull_test::read_file;
using mediapull_test::write_file;

TEST(NameSet, HoldsManyTextsAndTellsThemApart) {
  name_set set;
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(set.add("IMG_" + std::to_string(i) + ".JPG"));
  EXPECT_TRUE(set.add("IMG_7.JPG"));  // there already
  EXPECT_EQ(set.count, 5000u);
  EXPECT_TRUE(set.contains("IMG_4999.JPG"));
  EXPECT_FALSE(set.contains("IMG_5000.JPG"));
  EXPECT_FALSE(set.contains("IMG_1"));
  EXPECT_FALSE(set.add(std::string("a\0b", 3)));  // no text holds a zero
}

TEST(CopyRecord, ReadsBackWhatWasWrittenForItsDeviceAndPassesOverTheRest) {
  mediapull_test::scratch_dir dir;
  common::unique_fd directory(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  name_set present;
  for (const char* name : {"IMG_0001.JPG", "IMG_0001~1.JPG", "odd\tname\\x"}) present.add(name);
  {
    copy_record record;
    ASSERT_EQ(mediapull::load_record(directory.get(), "PHONE", present, record), 0);
    ASSERT_EQ(mediapull::record_copy(record, "PHONE", 5, "IMG_0001.JPG", "100APPLE/IMG_0001.JPG"), 0);
    ASSERT_EQ(mediapull::record_copy(record, "PHONE", 0, "odd\tname\\x", "1\t2/odd\tname\\x"), 0);
    ASSERT_EQ(mediapull::record_copy(record, "OTHER", 7, "IMG_0001~1.JPG", "100APPLE/IMG_0001.JPG"), 0);
    ASSERT_EQ(mediapull::record_copy(record, "PHONE", 9, "gone.JPG", "100APPLE/gone.JPG"), 0);
  }
  // Lines a crash may leave: one cut short, zeros, junk.
  std::string path = dir / mediapull::record_file;
  write_file(path, read_file(path) + "junk line\n" + std::string(8, '\0') + "\nPHONE\t3\tIMG_00");
  EXPECT_TRUE(read_file(path).starts_with(
      "PHONE\t5\tIMG_0001.JPG\t100APPLE/IMG_0001.JPG\nPHONE\t0\todd\\tname\\\\x\t1\\t2/"));

  copy_record record;
  ASSERT_EQ(mediapull::load_record(directory.get(), "PHONE", present, record), 0);
  EXPECT_TRUE(mediapull::record_has(record, 5, "100APPLE/IMG_0001.JPG"));
  EXPECT_FALSE(mediapull::record_has(record, 6, "100APPLE/IMG_0001.JPG"));  // another size
  EXPECT_TRUE(mediapull::record_has(record, 0, "1\t2/odd\tname\\x"));
  EXPECT_FALSE(mediapull::record_has(record, 9, "100APPLE/gone.JPG"));  // its copy is not there
  EXPECT_TRUE(record.given.may_contain("IMG_0001~1.JPG"));  // another phone's copy: whole
  EXPECT_TRUE(record.given.may_contain("gone.JPG"));  // removed, its name still kept
  EXPECT_FALSE(record.given.may_contain("IMG_00"));
  EXPECT_EQ(record.unrecorded.count, 0u);
  // A line added after a cut one starts on a line of its own.
  ASSERT_EQ(mediapull::record_copy(record, "PHONE", 4, "new.JPG", "new.JPG"), 0);
  std::string text = read_file(path);
  EXPECT_TRUE(text.ends_with("\tIMG_00\nPHONE\t4\tnew.JPG\tnew.JPG\n")) << text;
}

TEST(CopyRecord, AHostileRecordVouchesForNothingItShouldNot) {
  mediapull_test::scratch_dir dir;
  common::unique_fd directory(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  name_set present;
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "IMG_0004.JPG",
                           "IMG_0005.JPG", "IMG_0006.JPG"})
    present.add(name);
  std::string text;
  text += "PHONE\t5\tIMG_0001.JPG\t100APPLE/IMG_0001.JPG\n";
  text += "OTHER\t5\tIMG_0001.JPG\t100APPLE/IMG_0001.JPG\n";  // one name, two lines
  text += "PHONE\t5\tIMG_0002.JPG\t100APPLE/IMG_0002.JPG" + std::string(4 << 20, 'x') + "\n";
  text += "PHONE\t5\tIMG_0003.JPG\t100A" + std::string(1, '\0') + "PPLE/IMG_0003.JPG\n";
  text += "PHONE\t5\t../DCIM/IMG_0004.JPG\t100APPLE/IMG_0004.JPG\n";
  text += "PHONE\t18446744073709551621\tIMG_0005.JPG\t100APPLE/IMG_0005.JPG\n";  // 2^64 + 5
  text += "PHONE\t7\tIMG_0006.JPG\t100APPLE/IMG_0006.JPG\n";
  for (int i = 0; i < 100000; ++i)
    text += "PHONE\t1\tX_" + std::to_string(i) + ".JPG\t100APPLE/X_" + std::to_string(i) + "\n";
  write_file(dir / mediapull::record_file, text);

  copy_record record;
  ASSERT_EQ(mediapull::load_record(directory.get(), "PHONE", present, record), 0);
  // Only the one line that alone names a file there vouches for a copy.
  EXPECT_EQ(record.copied.count, 1u);
  EXPECT_TRUE(mediapull::record_has(record, 7, "100APPLE/IMG_0006.JPG"));
  EXPECT_FALSE(mediapull::record_has(record, 5, "100APPLE/IMG_0001.JPG"));
  EXPECT_FALSE(mediapull::record_has(record, 5, "100APPLE/IMG_0005.JPG"));
  // The rest of the names there are a source's copy only by their content.
  EXPECT_EQ(record.unrecorded.count, 5u);
  EXPECT_TRUE(record.unrecorded.contains("IMG_0001.JPG"));
  EXPECT_TRUE(record.unrecorded.contains("IMG_0004.JPG"));
  // What names no file there costs the filter's fixed size alone.
  EXPECT_TRUE(record.given.may_contain("X_99999.JPG"));
  EXPECT_LE(record.copied.capacity + record.unrecorded.capacity, 64u << 10);
}

TEST(NameFilter, HoldsWhatWasAddedAndLittleElse) {
  mediapull::name_filter filter;
  ASSERT_TRUE(filter.start());
  for (int i = 0; i < 100000; ++i) filter.add("IMG_" + std::to_string(i) + ".JPG");
  int false_positives = 0;
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(filter.may_contain("IMG_" + std::to_string(i) + ".JPG"));
    false_positives += filter.may_contain("IMG_" + std::to_string(i) + "~1.JPG");
  }
  EXPECT_LT(false_positives, 10);
}

TEST(LegalName, MapsWhatTheFileSystemRefuses) {
  mediapull::copy_target fat;
  for (char c : std::string("\"*:<>?\\|")) fat.refused[static_cast<unsigned char>(c)] = true;
  for (int c = 1; c < 0x20; ++c) fat.refused[c] = true;
  fat.refuses_bad_utf8 = true;
  fat.drops_trailing = true;
  mediapull::copy_target plain;
  struct {
    std::string name;
    std::string on_fat;
  } cases[] = {
      {"IMG_0001.JPG", "IMG_0001.JPG"},
      {"a:b?c*d\"e<f>g|h\\i.JPG", "a_b_c_d_e_f_g_h_i.JPG"},
      {"tab\there", "tab_here"},
      {"caf\xc3\xa9 \xe2\x82\xac.jpg", "caf\xc3\xa9 \xe2\x82\xac.jpg"},  // whole UTF-8 kept
      {"bad\xff\xc3(.jpg", "bad__(.jpg"},
      {"over\xc0\xaflong", "over__long"},
      {"ends.. ", "ends___"},
  };
  mediapull::copy_target ascii = fat;
  ascii.refuses_utf8 = true;
  char mapped[mediapull::media_text_size];
  mediapull::legal_name("caf\xc3\xa9.jpg", ascii, mapped);
  EXPECT_EQ(std::string(mapped), "caf__.jpg");
  for (const auto& c : cases) {
    char field[mediapull::media_text_size];
    mediapull::legal_name(c.name, fat, field);
    EXPECT_EQ(std::string(field), c.on_fat) << c.name;
    mediapull::legal_name(c.name, plain, field);
    EXPECT_EQ(std::string(field), c.name);
  }
}

TEST(ProbeTarget, LearnsAPlainFileSystemTakesEveryNameAndLeavesNothing) {
  mediapull_test::scratch_dir dir;
  common::unique_fd directory(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY));
  mediapull::copy_target target;
  target.directory = directory.get();
  ASSERT_EQ(mediapull::probe_target(target), 0);
  EXPECT_EQ(target.way, mediapull::naming::no_replace);
  for (bool refused : target.refused) EXPECT_FALSE(refused);
  EXPECT_FALSE(target.refuses_bad_utf8);
  EXPECT_FALSE(target.refuses_utf8);
  EXPECT_FALSE(target.drops_trailing);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

}  // namespace

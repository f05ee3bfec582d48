#include "mediapull/media_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mediapull/test_support.h"

namespace {

using mediapull::media_file;
using mediapull::media_list;

struct seen {
  std::string path;
  std::string name;
  int index;
  bool cut;
  bool operator==(const seen&) const = default;
};

// The list as the dump takes it, the file found last first; path is the
// full path the dump opens.
std::vector<seen> entries(const media_list& list, const std::string& dir) {
  std::vector<seen> found;
  mediapull::media_cursor cursor(list);
  media_file file{};
  while (cursor.next(file))
    found.push_back({dir + "/" + std::string(file.relative), std::string(file.name), file.index,
                     file.path_cut});
  return found;
}

TEST(FindReader, PathNameIndexAndWhatIsRefused) {
  const std::string dir = "/tmp/idevice_u/DCIM";
  std::string long_name(300, 'n');
  media_list head;
  mediapull::find_reader reader{dir, head};
  for (const std::string& line : {
           dir + "/100APPLE/IMG_0001.JPG",
           std::string("stray part of a name"),        // the rest of a name with a line feed
           dir + "/../../../etc/shadow",               // such a rest that climbs out
           dir + "/a//b",
           dir + "/./c",
           dir + "/d/.",
           dir + "/e/..",
           dir,
           dir + "/",
           dir + "x/y",
           dir + std::string("/with\0nul", 9),
           dir + "/" + long_name,
           dir + "/.hidden/...",
       }) {
    reader(line, true);
  }
  EXPECT_FALSE(reader.out_of_memory);

  std::string long_path = dir + "/" + long_name;
  EXPECT_EQ(entries(head, dir),
            (std::vector<seen>{
                {dir + "/.hidden/...", "...", 3, false},
                {long_path.substr(0, 255), long_path.substr(dir.size() + 1, 255 - dir.size() - 1),
                 2, true},
                {dir + "/100APPLE/IMG_0001.JPG", "IMG_0001.JPG", 1, false},
            }));
}

TEST(FindReader, ALineInSeveralChunksIsCheckedWholeAndNamedByItsLastComponent) {
  // The runner hands a line longer than its chunk over in pieces; what
  // decides is the whole line: its last component names it, and a ".."
  // beyond the first chunk refuses it.
  const std::string dir = "/tmp/idevice_u/DCIM";
  std::string deep = dir + "/" + std::string(5000, 'd');
  struct {
    std::vector<std::string> chunks;  // the last one ends the line unless finished
    bool line_feed;
    std::vector<seen> made;
  } cases[] = {
      {{deep.substr(0, 4096), deep.substr(4096) + "/IMG.JPG"}, true,
       {{deep.substr(0, 255), deep.substr(dir.size() + 1, 255 - dir.size() - 1), 1, true}}},
      {{deep.substr(0, 4096), deep.substr(4096) + "/../../etc/shadow"}, true, {}},
      {{deep.substr(0, 4096), deep.substr(4096) + "/"}, true, {}},
      {{dir + "/a", "/last.JPG"}, false, {{dir + "/a/last.JPG", "last.JPG", 1, false}}},
      {{dir + "/a/.", "./b"}, true, {}},  // ".." split across two chunks is still ".."
  };
  for (const auto& c : cases) {
    media_list head;
    mediapull::find_reader reader{dir, head};
    for (std::size_t i = 0; i < c.chunks.size(); ++i)
      reader(c.chunks[i], c.line_feed && i + 1 == c.chunks.size());
    reader.finish();
    EXPECT_EQ(entries(head, dir), c.made) << c.chunks.back();
  }
}

TEST(ReadDcimFiles, ListsTheRegularFilesFoundInReverseOrder) {
  mediapull_test::scratch_dir dir;
  std::filesystem::create_directories(dir / "DCIM/100APPLE");
  mediapull_test::write_file(dir / "DCIM/100APPLE/IMG_1.JPG", "1");
  mediapull_test::write_file(dir / "DCIM/IMG_2.MOV", "2");
  std::filesystem::create_symlink("/etc/passwd", dir / "DCIM/link");
  std::string dcim = dir / "DCIM";
  media_list head;
  ASSERT_EQ(mediapull::read_dcim_files(dcim.c_str(), head), 0);
  std::vector<seen> found = entries(head, dcim);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].index, 2);
  EXPECT_EQ(found[1].index, 1);
  std::vector<std::string> names = {found[0].name, found[1].name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"IMG_1.JPG", "IMG_2.MOV"}));

  std::string missing = dir / "none";
  testing::internal::CaptureStderr();  // find's own complaint
  ASSERT_EQ(mediapull::read_dcim_files(missing.c_str(), head), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(head.count, 0);
}

TEST(MediaList, HoldsEachPathCompactlyAndWalksBackFromTheLast) {
  // 100,000 paths as a phone's: a few tens of bytes each, not the 528 of
  // two fixed fields; the walk hands them back in reverse, whole.
  media_list list;
  std::size_t text = 0;
  for (int i = 0; i < 100000; ++i) {
    char relative[32];
    std::snprintf(relative, sizeof relative, "%dAPPLE/IMG_%04d.JPG", 100 + i / 1000, i % 10000);
    ASSERT_TRUE(list.append(relative, i == 7));
    text += std::strlen(relative) + 2;
  }
  EXPECT_EQ(list.size, text);
  EXPECT_LE(list.capacity, 2 * text);
  mediapull::media_cursor cursor(list);
  media_file file{};
  int expected = 100000;
  while (cursor.next(file)) {
    --expected;
    char relative[32];
    std::snprintf(relative, sizeof relative, "%dAPPLE/IMG_%04d.JPG", 100 + expected / 1000,
                  expected % 10000);
    ASSERT_EQ(file.relative, relative);
    ASSERT_EQ(file.name, std::string(relative).substr(9));
    ASSERT_EQ(file.index, expected + 1);
    ASSERT_EQ(file.path_cut, expected == 7);
  }
  EXPECT_EQ(expected, 0);
  media_list empty;
  mediapull::media_cursor none(empty);
  EXPECT_FALSE(none.next(file));
}

}  // namespace

#include "mediapull/media_list.h"

#include <gtest/gtest.h>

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

std::vector<seen> entries(const media_list& head) {
  std::vector<seen> found;
  for (const media_file* e = head.get(); e != nullptr; e = e->next)
    found.push_back({e->path, e->name, e->index, e->path_cut});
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
  EXPECT_EQ(entries(head),
            (std::vector<seen>{
                {dir + "/.hidden/...", "...", 3, false},
                {long_path.substr(0, 255), long_name.substr(0, 255), 2, true},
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
       {{deep.substr(0, 255), "IMG.JPG", 1, true}}},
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
    EXPECT_EQ(entries(head), c.made) << c.chunks.back();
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
  std::vector<seen> found = entries(head);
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
  EXPECT_FALSE(head);
}

}  // namespace

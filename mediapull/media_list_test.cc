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

TEST(AddFindLine, PathNameIndexAndWhatIsRefused) {
  const std::string dir = "/tmp/idevice_u/DCIM";
  std::string long_name(300, 'n');
  media_list head;
  for (const std::string& line : {
           dir + "/100APPLE/IMG_0001.JPG",
           std::string("stray part of a name"),        // the rest of a name with a line feed
           dir + "/../../../etc/shadow",               // such a rest that climbs out
           dir + "/a//b",
           dir + "/./c",
           dir,
           dir + "x/y",
           dir + std::string("/with\0nul", 9),
           dir + "/" + long_name,
       }) {
    ASSERT_TRUE(mediapull::add_find_line(head, dir, line, false));
  }
  ASSERT_TRUE(mediapull::add_find_line(head, dir, dir + "/kept-part", true));

  std::string long_path = dir + "/" + long_name;
  EXPECT_EQ(entries(head),
            (std::vector<seen>{
                {dir + "/kept-part", "kept-part", 3, true},
                {long_path.substr(0, 255), long_name.substr(0, 255), 2, true},
                {dir + "/100APPLE/IMG_0001.JPG", "IMG_0001.JPG", 1, false},
            }));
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

/*
 * Runs the option parser, the path resolver under it and the usage text within the test process,
 * on real files in scratch directories. The parser tests go through one helper that builds an
 * argv, then look at the returned action, the settings, the captured standard output and the files
 * left on disk. getopt's position and the current directory are shared by the whole process: the
 * parser restarts getopt on every call, and a test that changes directory saves the old one and
 * returns to it.
 */
#include "mediapull/command_line.h"

#include <gtest/gtest.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "mediapull/path_resolve.h"
#include "mediapull/test_support.h"

namespace {

using mediapull::settings;
using mediapull_test::arguments;
using mediapull_test::scratch_dir;

// The words are what follows the program name. Many calls in one process work because
// parse_options sets optind to 0, which makes getopt_long start afresh instead of going on from
// the last argv.
char parse(std::vector<std::string> words, settings& s) {
  arguments args(std::move(words));
  return mediapull::parse_options(args.argc(), args.argv(), s);
}

TEST(ParseOptions, TheLastListDumpOrErrorDecidesTheAction) {
  struct {
    std::vector<std::string> words;
    // An unknown option or a missing argument sets the action to '?' like any other choice, so it
    // holds only until a later -l or -d: "-x -d /" ends as 'd', "-d / -x" as '?'. Plain words such
    // as "stray" are passed over and change nothing.
    char action;
  } cases[] = {
      {{}, '?'},
      {{"-l"}, 'l'},
      {{"-d", "/", "-l"}, 'l'},
      {{"-l", "-d", "/"}, 'd'},
      {{"-d", "/", "-x"}, '?'},
      {{"-x", "-d", "/"}, 'd'},
      {{"-l", "--dump"}, '?'},  // an option without its argument
      {{"-l", "-u"}, '?'},
      {{"--li"}, 'l'},  // an unambiguous prefix
      {{"--dump=/"}, 'd'},
      {{"--list", "--nosuch"}, '?'},
      {{"stray", "-l", "words"}, 'l'},
  };
  for (const auto& c : cases) {
    settings s;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(c.words, s), c.action) << testing::PrintToString(c.words);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // the parser stays silent
  }
}

TEST(ParseOptions, ValuesAndTheLastOneWins) {
  settings s;
  // 45 characters with the 'z' in 40th place: the expected 40 must end in that 'z', so a cut one
  // character early or late would show.
  std::string long_uuid(45, 'a');
  long_uuid[39] = 'z';
  // -u and -d are each given twice and the later value replaces the earlier one whole. 150 lies
  // above the range in the usage text and is still stored as given.
  EXPECT_EQ(parse({"-u", "first", "--uuid", long_uuid, "-M", "150", "-d", "/usr", "--dump", "/"},
                  s),
            'd');
  EXPECT_EQ(std::string(s.device_uuid), long_uuid.substr(0, 40));
  EXPECT_EQ(s.max_progress, 150);
  EXPECT_STREQ(s.dump_location, "/");

  struct {
    const char* argument;
    int value;
  } numbers[] = {{"abc", 0}, {"  -7x", -7}, {"99999999999", 2147483647}, {"", 0}};
  // Numbers follow atoi's manner: no digits give 0, leading blanks and a sign are taken, reading
  // stops at the first other character ("  -7x" is -7), and too large a value stops at 2147483647.
  for (const auto& n : numbers) {
    settings t;
    parse({"--max-progress", n.argument}, t);
    EXPECT_EQ(t.max_progress, n.value) << n.argument;
  }
  settings defaults;
  // Options that are not given leave their fields at the defaults of settings.
  parse({"-l"}, defaults);
  EXPECT_EQ(defaults.max_progress, 100);
  EXPECT_STREQ(defaults.progress_file, "");
}

TEST(ParseOptions, ProgressRemovesTheFileAtItsAbsolutePathWhateverTheAction) {
  scratch_dir dir;
  mediapull_test::write_file(dir / "progress", "old");
  std::filesystem::create_directory(dir / "keep");
  std::string cwd = std::filesystem::current_path();
  // Moves into the scratch directory so that the bare name "progress" has to be made absolute
  // against it.
  ASSERT_EQ(chdir(dir.path.c_str()), 0);
  settings s;
  // The file goes while the options are being read, before any action is chosen, so even a list
  // removes it.
  EXPECT_EQ(parse({"-p", "progress", "-l"}, s), 'l');
  EXPECT_EQ(std::string(s.progress_file), dir / "progress");
  EXPECT_FALSE(std::filesystem::exists(dir / "progress"));
  // The path is accepted, but unlink fails on a directory and the parser goes on regardless.
  parse({"-p", "./keep"}, s);  // a directory is not removed
  EXPECT_TRUE(std::filesystem::is_directory(dir / "keep"));
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(ParseOptions, APathTooLongForItsFieldIsRefusedAndNothingIsRemoved) {
  scratch_dir dir;
  // The resolved path is 140 characters; its first 127 name a file that a
  // cut would remove.
  std::string full = dir / "";
  // Fills up to 140 whatever the scratch path's length: after a prefix of 20 characters the name
  // gets 120. The prefix has to stay below 127 for the cut to fall inside the name.
  std::string name(140 - full.size(), 'p');
  std::string path = full + name;
  std::string cut = path.substr(0, 127);
  mediapull_test::write_file(cut, "victim");
  // The refusal stands unless a list is what was asked for last.
  struct {
    // A refused path is reported in every row, but it changes the action only when the last choice
    // is not the list: "-l -d path" is refused, "-d path -l" still lists.
    std::vector<std::string> args;
    char action;
  } cases[] = {
      {{"-l", "-d", path}, mediapull::action_refused},
      {{"-p", path}, mediapull::action_refused},
      {{"-l", "-p", path}, mediapull::action_list},
      {{"-d", path, "-l"}, mediapull::action_list},
  };
  for (const auto& c : cases) {
    settings s;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse(c.args, s), c.action);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Fail to use " + path + ". Its path is longer than 127 characters.\n");
    // A refused path leaves its field as it was; a shortened one there would later be used as a
    // real file name.
    EXPECT_STREQ(s.progress_file, "");
    EXPECT_STREQ(s.dump_location, "");
  }
  EXPECT_EQ(mediapull_test::read_file(cut), "victim");

  settings fits;
  // 127 characters and the closing zero fill the field exactly. The file need not exist, as the
  // resolver accepts a missing component.
  std::string longest = full + std::string(127 - full.size(), 'q');
  EXPECT_EQ(parse({"-d", longest}, fits), 'd');
  EXPECT_EQ(std::string(fits.dump_location), longest);
}

TEST(ParseOptions, APathThatCannotBeResolvedAtAllSaysWhy) {
  scratch_dir dir;
  // Over the system's own limit, so resolving fails with an errno. That is a different refusal
  // from a path that resolves but does not fit its field, and it has a different message.
  std::string huge = "/" + std::string(PATH_MAX, 'h');
  std::string cwd = std::filesystem::current_path();
  std::filesystem::create_directory(dir / "gone");
  ASSERT_EQ(chdir((dir / "gone").c_str()), 0);
  // Linux lets a process remove the directory it stands in; a relative path then has no base, and
  // resolving it fails with ENOENT.
  ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);  // the current directory no longer exists
  struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {huge, std::strerror(ENAMETOOLONG)},  // the C library's own texts
      {"relative", std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    // Both options store their path through the same helper, so message and outcome must agree.
    for (const char* option : {"-p", "-d"}) {
      settings s;
      testing::internal::CaptureStdout();
      EXPECT_EQ(parse({option, c.path}, s), mediapull::action_refused);
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                "Fail to use " + c.path + ". Its path cannot be resolved: " + c.reason + ".\n");
      EXPECT_STREQ(s.progress_file, "");
      EXPECT_STREQ(s.dump_location, "");
    }
  }
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(ParseOptions, APathThatCannotBeResolvedIsRefusedAndTheRestStillRead) {
  // "file/../progress" is no path: neither its parent nor a neighbour is
  // taken for it, and an empty setting is never used in its place.  A -p
  // after a refused -d still removes its file.
  scratch_dir dir;
  mediapull_test::write_file(dir / "file", "");
  mediapull_test::write_file(dir / "progress", "victim");
  mediapull_test::write_file(dir / "yesterday", "old progress");
  settings s;
  testing::internal::CaptureStdout();
  // Two refusals followed by a good -p: the good one is stored and its file removed, yet the
  // result stays refused, because one refusal is remembered to the end and the action is a dump.
  EXPECT_EQ(parse({"-p", dir / "file/../progress", "-d", dir / "file/..", "-p",
                   dir / "yesterday"},
                  s),
            mediapull::action_refused);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Fail to use " + (dir / "file/../progress") +
                ". Its path cannot be resolved: Not a directory.\n"
                "Fail to use " + (dir / "file/..") +
                ". Its path cannot be resolved: Not a directory.\n");
  EXPECT_EQ(std::string(s.progress_file), dir / "yesterday");
  EXPECT_STREQ(s.dump_location, "");
  // Shortening "file/../progress" as mere text would have named this file, and -p would have
  // removed it.
  EXPECT_EQ(mediapull_test::read_file(dir / "progress"), "victim");
  EXPECT_FALSE(std::filesystem::exists(dir / "yesterday"));
}

TEST(ResolvePath, CanonicalFormsAndMissingComponents) {
  scratch_dir dir;
  std::filesystem::create_directories(dir / "a/b");
  // A relative target counts from the link's own directory: "../a/b" seen from a leads to a/b.
  std::filesystem::create_directory_symlink("../a/b", dir / "a/up");
  std::filesystem::create_directory_symlink(dir / "a", dir / "abs");
  // A link to itself, which can never be resolved and ends in ELOOP.
  std::filesystem::create_symlink("loop", dir / "loop");
  mediapull_test::write_file(dir / "file", "");
  std::filesystem::create_symlink("file", dir / "to-file");
  std::string root = dir.path.string();
  struct {
    std::string path;
    // Resolving stops with the first missing component and drops whatever follows, even a "..":
    // "/missing/x/y" and "/missing/.." both give "/missing".
    std::string resolved;
  } cases[] = {
      {root + "//a/./b/", root + "/a/b"},
      {root + "/a/b/../../a", root + "/a"},
      {root + "/a/up/new-file", root + "/a/b/new-file"},  // through a relative link
      {root + "/abs/b", root + "/a/b"},                   // through an absolute link
      {root + "/missing/x/y", root + "/missing"},         // stops at the first missing one
      {root + "/missing/..", root + "/missing"},
      {root + "/file", root + "/file"},
      {"/../..", "/"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    // Starts with a known text, so that a call which reports success without writing the field is
    // caught.
    char field[128] = "unchanged";
    EXPECT_EQ(mediapull::resolve_path(c.path.c_str(), field), 0) << c.path;
    EXPECT_EQ(std::string(field), c.resolved) << c.path;
  }
  // What realpath fails on is refused with its reason, the field unchanged.
  struct {
    std::string path;
    // A component followed by anything, even a lone slash or ".", has to be a directory.
    // "to-file/../a" fails for the same reason, since the link is followed to a regular file
    // before the ".." is applied.
    int error;
  } refused[] = {
      {root + "/file/x", ENOTDIR},       {root + "/file/..", ENOTDIR},
      {root + "/file/.", ENOTDIR},       {root + "/file/", ENOTDIR},
      {root + "/to-file/../a", ENOTDIR}, {root + "/loop/x", ELOOP},
      {root + "/loop", ELOOP},
  };
  for (const auto& c : refused) {
    char field[128] = "unchanged";
    EXPECT_EQ(mediapull::resolve_path(c.path.c_str(), field), c.error) << c.path;
    EXPECT_STREQ(field, "unchanged") << c.path;
  }

  std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir((dir / "a").c_str()), 0);
  char field[128] = "unchanged";
  // From a, "up" leads to a/b, ".." back to a, and "b" to a/b again.
  EXPECT_EQ(mediapull::resolve_path("up/../b", field), 0);  // the link first, then ".."
  EXPECT_EQ(std::string(field), root + "/a/b");
  EXPECT_EQ(mediapull::resolve_path("", field), 0);
  EXPECT_EQ(std::string(field), root + "/a/b");
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

// The empty third line comes from the line feed inside the second text, to which puts adds its
// own. The result 0 is also the exit status of a run that ends in the usage text.
TEST(PrintUsage, EightLinesTheThirdEmpty) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(mediapull::print_usage(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Usage: mediapull <OPTIONS>\n"
            "iPhone/iPodTouch Controller.\n\n"
            "  -l, --list                 list devices\n"
            "  -u, --uuid UUID            specify device by its 40-digit device UUID\n"
            "  -d, --dump location        dump all media in iPhone/iPodTouch to location\n"
            "  -p, --progress location    save progress to location\n"
            "  -M, --max-progress [0-100] the maximum number of the progress\n");
}

}  // namespace

#include "mediapull/command_line.h"

#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "common/fixed_text.h"
#include "common/numbers.h"
#include "mediapull/device_list.h"
#include "mediapull/dump.h"
#include "mediapull/path_resolve.h"

namespace mediapull {

namespace {

const option long_options[] = {
    {"list", no_argument, nullptr, 'l'},
    {"uuid", required_argument, nullptr, 'u'},
    {"dump", required_argument, nullptr, 'd'},
    {"progress", required_argument, nullptr, 'p'},
    {"max-progress", required_argument, nullptr, 'M'},
    {nullptr, 0, nullptr, 0},
};

// A path that does not fit is refused whole: a cut one would name another
// file, which -p would then remove and the dump would write to.
bool store_path(const char* argument, char (&field)[setting_path_size]) {
  int outcome = resolve_path(argument, field);
  if (outcome == 0) return true;
  if (outcome == resolved_too_long)
    std::printf("Fail to use %s. Its path is longer than %zu characters.\n", argument,
                setting_path_size - 1);
  else
    std::printf("Fail to use %s. Its path cannot be resolved: %s.\n", argument,
                std::strerror(outcome));
  return false;
}

}  // namespace

char parse_options(int argc, char** argv, settings& s) {
  char action = action_usage;
  // Every option is taken even after a refused path, so that a -p further
  // on still removes its file; the refusal decides at the end, unless the
  // action is the list.
  bool refused = false;
  opterr = 0;
  optind = 0;  // a full restart of the parser, for every call
  for (;;) {
    int letter = getopt_long(argc, argv, "lu:d:p:M:", long_options, nullptr);
    if (letter == -1) break;
    switch (letter) {
      case 'l':
        action = action_list;
        break;
      case 'd':
        action = action_dump;
        if (!store_path(optarg, s.dump_location)) refused = true;
        break;
      case 'u':
        common::field_copy(s.device_uuid, optarg);
        break;
      case 'p':
        if (!store_path(optarg, s.progress_file))
          refused = true;
        else if (s.progress_file[0] != '\0')
          unlink(s.progress_file);
        break;
      case 'M':
        s.max_progress = common::atoi_rule(optarg);
        break;
      default:
        action = action_usage;
        break;
    }
  }
  // The last -l or -d still decides: a list uses no path.
  return refused && action != action_list ? action_refused : action;
}

int print_usage() {
  std::puts("Usage: mediapull <OPTIONS>");
  std::puts("iPhone/iPodTouch Controller.\n");
  std::puts("  -l, --list                 list devices");
  std::puts("  -u, --uuid UUID            specify device by its 40-digit device UUID");
  std::puts("  -d, --dump location        dump all media in iPhone/iPodTouch to location");
  std::puts("  -p, --progress location    save progress to location");
  std::puts("  -M, --max-progress [0-100] the maximum number of the progress");
  return 0;
}

int mediapull_main(int argc, char** argv) {
  settings s;
  switch (parse_options(argc, argv, s)) {
    case action_refused:
      return -1;
    case action_dump:
      return dump_media(s);
    case action_list:
      return list_devices();
    default:
      return print_usage();
  }
}

}  // namespace mediapull

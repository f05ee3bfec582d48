// bench_progress DIRECTORY COUNT: the cost of one progress update with the
// file in DIRECTORY, as the dump makes it (write_progress: a new file beside
// the old one, which takes its place) and the way it once was (the file
// emptied and written again in place).  Prints the median of five rounds of
// COUNT updates, in microseconds per update, as "replace US" and
// "rewrite US".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "mediapull/progress.h"

namespace {

template <typename Update>
double microseconds_per_update(int count, Update update) {
  std::vector<double> rounds;
  for (int round = 0; round < 5; ++round) {
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) update(i);
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - began;
    rounds.push_back(took.count() / count);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_progress DIRECTORY COUNT\n");
    return 2;
  }
  std::string path = std::string(argv[1]) + "/progress";
  int count = std::atoi(argv[2]);
  char name[32];
  double replace = microseconds_per_update(count, [&](int i) {
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", i % 10000);
    mediapull::write_progress(path.c_str(), "%d\nCopying %s", i % 100, name);
  });
  double rewrite = microseconds_per_update(count, [&](int i) {
    std::snprintf(name, sizeof name, "IMG_%04d.JPG", i % 10000);
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return;
    std::fprintf(file, "%d\nCopying %s", i % 100, name);
    std::fclose(file);
  });
  unlink(path.c_str());
  std::printf("replace %.2f\nrewrite %.2f\n", replace, rewrite);
  return 0;
}

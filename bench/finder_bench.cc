// One scan of /proc by the tear-down's process finder, looking for the pppd
// of unit 12 as disconnect_aux does, next to the minimal C loop.  Run in a
// PID namespace filled by bench_proc_table; the counters tell how many
// processes a scan met.
#include <benchmark/benchmark.h>

#include "dialbackd/aux.h"
#include "dialbackd/teardown.h"

extern "C" int proc_floor_scan(void);

namespace {

void finder(benchmark::State& state) {
  int found = 0;
  for (auto _ : state) {
    dialbackd::pid_list list;
    found = dialbackd::ppp_pidof_bin_arg(list, dialbackd::pppd_bin, "unit 12 ", nullptr);
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = found;
}

void floor_loop(benchmark::State& state) {
  int read = 0;
  for (auto _ : state) {
    read = proc_floor_scan();
    benchmark::DoNotOptimize(read);
  }
  state.counters["processes"] = read;
}

}  // namespace

BENCHMARK(finder)->Unit(benchmark::kMicrosecond);
BENCHMARK(floor_loop)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

// Calibrates the decisions over saved runs (--compare, --fleet) on synthetic runs and prints how
// often each calls an unchanged machine slower and how often it finds a slow one.
//
// Every synthetic run carries its own offset, drawn once a run and shared by all its rounds, and
// round noise around it: rounds of one run agree more closely than two runs of one machine do. A
// calibration whose runs lacked that offset would prove nothing about run-to-run noise.
//
//   tallyfox_decisions [SEED]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "events/compare.h"
#include "events/fleet.h"
#include "run/config.h"
#include "synthetic_runs.h"

namespace {

constexpr double ROUND_SD = 0.01;  // rounds around their run's own level

int compare_status(const std::vector<DashModel*>& a, const std::vector<DashModel*>& b, double floor) {
  const char* outcome = "";
  return compare_decision(const_cast<DashModel* const*>(a.data()), static_cast<int>(a.size()),
                          const_cast<DashModel* const*>(b.data()), static_cast<int>(b.size()), DEFAULT_MIN_CHANGE_PCT,
                          &outcome, floor);
}

// Pairs of sides of `runs` runs each, the new side's machine `drop` slower; how many exit 3.
int slower_pairs(Noise& g, int pairs, int runs, double run_sd, double drop, double floor) {
  int slower = 0;
  for (int p = 0; p < pairs; ++p) {
    std::vector<std::unique_ptr<DashModel>> keep;
    std::vector<DashModel*> side[2];
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < runs; ++k) {
        const int n = 4 + static_cast<int>(g.uniform() * 8);
        keep.push_back(synthetic_run(offset_rounds(g, 1000 * (s == 1 ? 1 - drop : 1), run_sd, ROUND_SD, n)));
        side[s].push_back(keep.back().get());
      }
    slower += compare_status(side[0], side[1], floor) == COMPARE_SLOWER_STATUS;
  }
  return slower;
}

void compare_table(Noise& g) {
  const int pairs = 1000;
  std::printf("--compare, one run a side: pairs (of %d) that exit 3\n", pairs);
  std::printf("  %-22s %9s %9s %9s %12s %12s\n", "run-to-run floor", "sd 1 %", "sd 2 %", "sd 3 %", "10 % slower",
              "15 % slower");
  for (const double floor : {0.0, 5.0, 8.0, DEFAULT_RUN_FLOOR_PCT, 12.0}) {
    char label[40];
    std::snprintf(label, sizeof label, "%.0f %%%s", floor,
                  floor == 0 ? " (rounds alone)" : floor == DEFAULT_RUN_FLOOR_PCT ? " (default)" : "");
    std::printf("  %-22s", label);
    for (const double sd : {0.01, 0.02, 0.03}) std::printf(" %9d", slower_pairs(g, pairs, 1, sd, 0, floor));
    for (const double drop : {0.10, 0.15}) std::printf(" %12d", slower_pairs(g, pairs, 1, 0.02, drop, floor));
    std::printf("\n");
  }
  std::printf("--compare, four runs a side (rank test of the runs' figures): pairs (of %d) that exit 3\n", pairs);
  std::printf("  %-22s %9s %9s %9s %12s %12s\n", "", "sd 1 %", "sd 2 %", "sd 3 %", "5 % slower", "10 % slower");
  std::printf("  %-22s", "");
  for (const double sd : {0.01, 0.02, 0.03}) std::printf(" %9d", slower_pairs(g, pairs, 4, sd, 0, DEFAULT_RUN_FLOOR_PCT));
  for (const double drop : {0.05, 0.10})
    std::printf(" %12d", slower_pairs(g, pairs, 4, 0.02, drop, DEFAULT_RUN_FLOOR_PCT));
  std::printf("\n");
}

struct FleetCount {
  int slower = 0;      // machines called SLOWER that are not slow
  int failed = 0;      // fleets with any machine SLOWER (exit 3)
  int found = 0;       // slow machines called SLOWER
  int mad_found = 0;   // slow machines below median - 3 x MAD
  int mad_false = 0;   // machines that are not slow below it
};

// `fleets` fleets of `size` machines spread machine_sd, `slow_count` of them `slow` slower.
FleetCount fleet_trial(Noise& g, int fleets, int size, double machine_sd, double slow, int slow_count) {
  FleetCount c;
  for (int f = 0; f < fleets; ++f) {
    std::vector<FleetRun> runs;
    std::vector<double> index;
    for (int i = 0; i < size; ++i) {
      char host[32];
      std::snprintf(host, sizeof host, "node-%d", i);
      const bool is_slow = i >= size - slow_count;
      runs.push_back(synthetic_fleet_run(host, offset_rounds(g, 1000 * (is_slow ? 1 - slow : 1), machine_sd, ROUND_SD, 6)));
      index.push_back(runs.back().index);
    }
    FleetGroups groups{};
    if (!fleet_judge(runs.data(), size, DEFAULT_FLEET_MIN_PCT, &groups)) std::exit(1);
    fleet_free(&groups);
    const std::vector<bool> mad = mad_rule_flags(index);
    bool any = false;
    for (int i = 0; i < size; ++i) {
      const bool is_slow = i >= size - slow_count;
      const bool called = runs[static_cast<std::size_t>(i)].judgement == FLEET_SLOWER;
      any = any || called;
      (is_slow ? c.found : c.slower) += called;
      (is_slow ? c.mad_found : c.mad_false) += mad[static_cast<std::size_t>(i)];
    }
    c.failed += any;
  }
  return c;
}

void fleet_table(Noise& g) {
  std::printf("--fleet, identical machines: machines called SLOWER, fleets that exit 3 (median - 3 x MAD for "
              "comparison)\n");
  std::printf("  %-8s %-6s %8s %16s %12s %18s\n", "machines", "spread", "fleets", "called SLOWER", "fleets fail",
              "below med-3xMAD");
  for (const int size : {20, 100, 1000})
    for (const double sd : {0.01, 0.02}) {
      const int fleets = size >= 1000 ? 5 : 2000 / size;
      const FleetCount c = fleet_trial(g, fleets, size, sd, 0, 0);
      char called[32], failed[32], mad[32];
      std::snprintf(called, sizeof called, "%d of %d", c.slower, fleets * size);
      std::snprintf(failed, sizeof failed, "%d of %d", c.failed, fleets);
      std::snprintf(mad, sizeof mad, "%d", c.mad_false);
      std::printf("  %-8d %4.0f %% %8d %16s %12s %18s\n", size, sd * 100, fleets, called, failed, mad);
    }
  std::printf("--fleet, slow machines among 20 with a 2 %% spread: fleets (of 200) that find them\n");
  std::printf("  %-40s %8s %16s\n", "", "SLOWER", "below med-3xMAD");
  const struct {
    const char* what;
    int size;
    double slow;
    int count;
  } rows[] = {{"one 10 % slow machine among 20", 20, 0.10, 1},
              {"one 5 % slow machine among 20", 20, 0.05, 1},
              {"one 5 % slow machine among 10", 10, 0.05, 1},
              {"three 5 % slow machines among 10 (each)", 10, 0.05, 3}};
  for (const auto& r : rows) {
    const FleetCount c = fleet_trial(g, 200, r.size, 0.02, r.slow, r.count);
    std::printf("  %-40s %8d %16d\n", r.what, c.found / r.count, c.mad_found / r.count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Noise g{argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2026};
  std::printf("tallyfox decision calibration: synthetic runs, each with its own run-to-run offset (sd as given) "
              "and rounds %.0f %% around it; seed %s\n\n",
              ROUND_SD * 100, argc > 1 ? argv[1] : "2026");
  compare_table(g);
  std::printf("\n");
  fleet_table(g);
  return 0;
}

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "events/fleet.h"
#include "synthetic_runs.h"

namespace {

struct Judged {
  std::vector<FleetRun> runs;
  FleetGroups groups{};
  explicit Judged(std::vector<FleetRun> r, double min_pct = DEFAULT_FLEET_MIN_PCT) : runs(std::move(r)) {
    EXPECT_TRUE(fleet_judge(runs.data(), static_cast<int>(runs.size()), min_pct, &groups));
  }
  ~Judged() { fleet_free(&groups); }
  Judged(const Judged&) = delete;
  Judged& operator=(const Judged&) = delete;
};

// A fleet of n identical machines: each machine's run is offset from the fleet's level by
// machine_sd (the machines' and the runs' own spread together), its rounds 1 % around that.
std::vector<FleetRun> identical_fleet(Noise& g, int n, double machine_sd) {
  std::vector<FleetRun> runs;
  for (int i = 0; i < n; ++i) {
    char host[32];
    std::snprintf(host, sizeof host, "node-%d", i);
    runs.push_back(synthetic_fleet_run(host, offset_rounds(g, 1000, machine_sd, 0.01, 6)));
  }
  return runs;
}

// Identical machines are not SLOWER: at most 1 fleet in 5 with any SLOWER machine (its exit
// status 3), and in fleets of 100 at most 1 machine in 250, with a 2 % spread between machines.
// The rank test of a machine's rounds against its twins' rounds called 7.5 to 8.4 % SLOWER and
// failed every fleet.
TEST(FleetRule, IdenticalMachinesAreNotCalledSlower) {
  Noise g{4242};
  for (const int size : {20, 100}) {
    const int fleets = 2000 / size;
    int slower = 0, failed = 0;
    for (int f = 0; f < fleets; ++f) {
      Judged j(identical_fleet(g, size, 0.02));
      int here = 0;
      for (const FleetRun& r : j.runs) here += r.judgement == FLEET_SLOWER;
      slower += here;
      failed += here > 0;
    }
    std::printf("fleets of %d identical machines (2 %% spread): %d of %d called SLOWER, %d of %d fleets fail\n", size,
                slower, fleets * size, failed, fleets);
    if (size >= 100) {
      EXPECT_LE(slower * 250, fleets * size) << size;
    }
    EXPECT_LE(failed * 5, fleets) << size;
  }
}

// A slow machine among 20 is still found: a 10 % one in at least 4 fleets of 5, and a 5 % one at
// least as often as the median - 3 x MAD rule over the machines' figures finds it.
TEST(FleetRule, ASlowMachineIsFound) {
  Noise g{99};
  const int fleets = 200;
  for (const double slow : {0.10, 0.05}) {
    int found = 0, by_mad = 0;
    for (int f = 0; f < fleets; ++f) {
      std::vector<FleetRun> runs = identical_fleet(g, 19, 0.02);
      runs.push_back(synthetic_fleet_run("slow-one", offset_rounds(g, 1000 * (1 - slow), 0.02, 0.01, 6)));
      std::vector<double> index;
      for (const FleetRun& r : runs) index.push_back(r.index);
      by_mad += mad_rule_flags(index).back();
      Judged j(std::move(runs));
      found += j.runs.back().judgement == FLEET_SLOWER;
    }
    std::printf("a %.0f %% slow machine among 20: found in %d of %d fleets, median - 3 x MAD finds it in %d\n",
                slow * 100, found, fleets, by_mad);
    EXPECT_GE(found, by_mad) << slow;
    if (slow >= 0.10) {
      EXPECT_GE(found * 5, fleets * 4);
    }
  }
}

// Dated runs of one host are its history: the latest is judged, once; the earlier ones are
// neither machines nor twins, and the latest is shown against them.
TEST(FleetRule, EarlierRunsOfAHostAreItsHistory) {
  Noise g{5};
  std::vector<FleetRun> runs = identical_fleet(g, 8, 0.01);
  runs.push_back(synthetic_fleet_run("node-3", {700, 701, 699, 700}, "clean", "2026-11-01T00:00:00Z"));
  runs.push_back(synthetic_fleet_run("node-3", {702, 701, 699, 700}, "clean", "2026-11-02T00:00:00Z"));
  Judged j(std::move(runs));
  int latest_judged = 0, history = 0;
  for (const FleetRun& r : j.runs) {
    if (std::string(r.host) != "node-3") continue;
    if (r.judgement == FLEET_HISTORY)
      ++history;
    else
      ++latest_judged;
  }
  EXPECT_EQ(history, 2);
  EXPECT_EQ(latest_judged, 1);
  const FleetRun& latest = j.runs[3];  // node-3 of identical_fleet starts latest (2026-12-01)
  EXPECT_EQ(latest.earlier_runs, 2);
  EXPECT_GT(latest.own_pct, 30);
  EXPECT_NE(latest.judgement, FLEET_SLOWER) << "its own old slow runs are no twins";
  for (const FleetRun& r : j.runs) EXPECT_LE(r.pool_runs, 7) << r.path;
}

// Runs of another phase length, build or version are not twins: each set is its own group, so a
// run with 0.05 s phases is never SLOWER than 0.6 s ones.
TEST(FleetRule, OtherPhaseLengthsAndBuildsAreOtherGroups) {
  Noise g{8};
  std::vector<FleetRun> runs = identical_fleet(g, 10, 0.01);
  runs.push_back(synthetic_fleet_run("short-phases", {700, 701, 699, 700}));
  runs.back().phase_seconds = 0.05;
  runs.push_back(synthetic_fleet_run("other-build", {700, 701, 699, 700}));
  std::snprintf(runs.back().build, sizeof runs.back().build, "clang-19 -O3 sha256:1");
  runs.push_back(synthetic_fleet_run("other-version", {700, 701, 699, 700}));
  std::snprintf(runs.back().tool_version, sizeof runs.back().tool_version, "0.2.0");
  Judged j(std::move(runs));
  EXPECT_EQ(j.groups.count, 4);
  for (int k = 10; k < 13; ++k) EXPECT_EQ(j.runs[k].judgement, FLEET_ALONE) << j.runs[k].path;
}

// A disturbed run that reads slow is "measure again", never SLOWER; few twins judge on the
// run-to-run floor; a disturbed twin is no reference.
TEST(FleetRule, DisturbedAndFewTwins) {
  Noise g{3};
  std::vector<FleetRun> runs = identical_fleet(g, 10, 0.01);
  runs.push_back(synthetic_fleet_run("busy", {500, 501, 499, 500}, "contended"));
  Judged j(std::move(runs));
  EXPECT_EQ(j.runs.back().judgement, FLEET_DISTURBED);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(j.runs[k].pool_runs, 9) << "the contended run is no one's twin";

  const struct {
    double other;  // the fourth machine against three at 1000
    int want;
  } few[] = {{940, FLEET_WITHIN_NOISE}, {880, FLEET_SLOWER}, {1140, FLEET_FASTER}};
  for (const auto& c : few) {
    Judged k({synthetic_fleet_run("a", {1000, 1001, 999, 1000}), synthetic_fleet_run("b", {1002, 1001, 1003, 1002}),
              synthetic_fleet_run("c", {998, 999, 997, 998}), synthetic_fleet_run("d", {c.other, c.other, c.other, c.other})});
    EXPECT_EQ(k.runs[3].judgement, c.want) << c.other;
    EXPECT_TRUE(k.runs[3].by_floor);
  }
}

}  // namespace

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/round_state.h"
#include "events/compare.h"
#include "synthetic_runs.h"

namespace {

struct Outcome {
  int status;
  std::string outcome;
};

Outcome compare(const std::vector<DashModel*>& a, const std::vector<DashModel*>& b, double min_change = 2.0,
                double run_floor = DEFAULT_RUN_FLOOR_PCT) {
  const char* outcome = "";
  const int status = compare_decision(const_cast<DashModel* const*>(a.data()), static_cast<int>(a.size()),
                                      const_cast<DashModel* const*>(b.data()), static_cast<int>(b.size()),
                                      min_change, &outcome, run_floor);
  return {status, outcome};
}

Outcome compare(const std::unique_ptr<DashModel>& a, const std::unique_ptr<DashModel>& b, double min_change = 2.0) {
  return compare(std::vector<DashModel*>{a.get()}, std::vector<DashModel*>{b.get()}, min_change);
}

// One run a side: runs are the samples of a machine, and one a side cannot show how far runs
// spread, so a change counts only beyond the run-to-run floor (10 % by default; the cases below
// set it to 8), or beyond what either run saw its own index move where that is larger.
TEST(CompareDecision, OneRunASide) {
  const auto base = synthetic_run({1000, 1002, 999, 1001, 1000});
  // A subtest that is slower beyond the floor sets no status on its own: only the index decides.
  std::vector<std::vector<double>> sub(SYNTH_SUBTESTS, {1003, 998, 1001, 1000, 1002});
  sub[3] = {880, 881, 879, 882, 880};
  const auto same_but_one = synthetic_run({1003, 998, 1001, 1000, 1002}, true, sub);
  const auto drop5 = synthetic_run({951, 949, 950, 952, 950});
  const auto drop10 = synthetic_run({901, 899, 900, 902, 900});
  const auto up85 = synthetic_run({1085, 1086, 1084, 1085, 1086});  // +8.5 %; back again -7.8 %
  // The same 10 % drop inside a run whose speed stepped by about 14 % while it ran.
  const auto drifted = synthetic_run({1045, 1046, 1044, 1045, 1046, 1045, 901, 899, 900, 902});
  // The single-thread index slower, the all-core one not: the all-core index decides.
  auto st_only_slower = synthetic_run({901, 899, 900, 902, 900});
  for (int k = 0; k < 5; ++k) st_only_slower->rounds[k].index_mt = 2 * base->rounds[k].index_st;
  const auto st_base = synthetic_run({1000, 1002, 999, 1001, 1000}, false);
  const auto st_drop = synthetic_run({901, 899, 900, 902, 900}, false);
  const auto wide = synthetic_run({1000, 1120, 900, 1040, 990});  // its own index range is 22 %
  const auto contended = synthetic_run({501, 499, 500, 502, 500}, true, {}, "contended");
  const auto contended_same = synthetic_run({1000, 1002, 999, 1001, 1000}, true, {}, "contended");
  const auto throttled_old = synthetic_run({1000, 1002, 999, 1001, 1000}, true, {}, "throttled");
  const auto indicative = synthetic_run({901, 899, 900, 902, 900}, true, {}, "indicative");

  const struct {
    const char* what;
    const DashModel* old_run;
    const DashModel* new_run;
    double min_change, floor;
    Outcome want;
  } cases[] = {
      {"identical runs, one subtest of 20 figures 12 % slower", base.get(), same_but_one.get(), 2, 8, {0, "no_difference"}},
      {"a 5 % drop with tight rounds is within the run-to-run floor", base.get(), drop5.get(), 2, 8, {0, "no_difference"}},
      {"a 10 % drop is beyond it", base.get(), drop10.get(), 2, 8, {3, "slower"}},
      {"the same the other way", drop10.get(), base.get(), 2, 8, {0, "faster"}},
      {"+8.5 % is beyond the floor", base.get(), up85.get(), 2, 8, {0, "faster"}},
      {"and the same pair the other way round (-7.8 %) as far", up85.get(), base.get(), 2, 8, {3, "slower"}},
      {"--run-floor 4 lets the 5 % drop count", base.get(), drop5.get(), 2, 4, {3, "slower"}},
      {"--min-change 12 hides the 10 % drop", base.get(), drop10.get(), 12, 8, {0, "no_difference"}},
      {"a 10 % drop inside a run that drifted 14 %", base.get(), drifted.get(), 2, 8, {0, "no_difference"}},
      {"a 10 % drop within a run's own 22 % range", wide.get(), drop10.get(), 2, 8, {0, "no_difference"}},
      {"single-thread slower, all-core not", base.get(), st_only_slower.get(), 2, 8, {0, "no_difference"}},
      {"no all-core index: the single-thread one decides", st_base.get(), st_drop.get(), 2, 8, {3, "slower"}},
      {"a contended new run half as fast: measure again, never slower", base.get(), contended.get(), 2, 8,
       {COMPARE_DISTURBED_STATUS, "disturbed"}},
      {"a contended run that reads the same decides nothing either", base.get(), contended_same.get(), 2, 8,
       {COMPARE_DISTURBED_STATUS, "disturbed"}},
      {"a throttled old run", throttled_old.get(), drop10.get(), 2, 8, {COMPARE_DISTURBED_STATUS, "disturbed"}},
      {"an indicative run is not disturbed: it decides", base.get(), indicative.get(), 2, 8, {3, "slower"}},
  };
  for (const auto& c : cases) {
    const char* outcome = "";
    DashModel* a[] = {const_cast<DashModel*>(c.old_run)};
    DashModel* b[] = {const_cast<DashModel*>(c.new_run)};
    const int status = compare_decision(a, 1, b, 1, c.min_change, &outcome, c.floor);
    EXPECT_EQ(status, c.want.status) << c.what;
    EXPECT_EQ(std::string(outcome), c.want.outcome) << c.what;
  }
}

TEST(CompareDecision, SeveralRunsASide) {
  std::vector<std::unique_ptr<DashModel>> runs;
  auto side = [&](std::vector<double> indexes) {
    std::vector<DashModel*> out;
    for (const double x : indexes) {
      runs.push_back(synthetic_run({x, x + 1, x - 1, x}));
      out.push_back(runs.back().get());
    }
    return out;
  };
  // Run-to-run noise of about 3 %: five runs a side at the same level show no change, five at a
  // level 6 % lower show one.
  const auto old_runs = side({1000, 1030, 975, 1010, 990});
  EXPECT_EQ(compare(old_runs, side({1020, 985, 1005, 970, 1025})).status, 0);
  const Outcome slower = compare(old_runs, side({940, 955, 925, 945, 930}));
  EXPECT_EQ(slower.status, 3);
  EXPECT_EQ(slower.outcome, "slower");
  // Two runs a side, or one against five, are too few for the test: the floor decides, as with
  // one run a side.
  EXPECT_EQ(compare(side({1000, 1010}), side({950, 955})).outcome, "no_difference");
  EXPECT_EQ(compare(side({1000, 1010}), side({900, 905})).outcome, "slower");
  EXPECT_EQ(compare(side({1000}), side({950, 955, 960, 952, 949})).outcome, "no_difference");
  // Symmetric: four runs a side 5 % apart are a change either way round.
  const auto low = side({950, 955, 945, 952});
  const auto high = side({1000, 1004, 996, 1001});
  EXPECT_EQ(compare(high, low).outcome, "slower");
  EXPECT_EQ(compare(low, high).outcome, "faster");
}

// A decision about a machine from one run a side: every run carries its own offset (sd 2 %),
// shared by all its rounds (sd 1 % around it), as runs of an unchanged machine on a shared host
// do. Rounds of one run cannot see that offset, so a rule that trusts them calls about one pair
// in six slower; the floor keeps it to at most 2 in 100. A real 15 % drop is still found.
TEST(CompareDecision, RunToRunOffsetsDoNotCryWolf) {
  Noise g{2026};
  const int pairs = 400;
  int slower = 0, found = 0, asymmetric = 0;
  for (int p = 0; p < pairs; ++p) {
    std::unique_ptr<DashModel> side[2], drop;
    for (auto& s : side) {
      const int n = 4 + static_cast<int>(g.uniform() * 8);
      std::vector<double> rounds = offset_rounds(g, 1000, 0.02, 0.01, n);
      s = synthetic_run(rounds);
    }
    drop = synthetic_run(offset_rounds(g, 850, 0.02, 0.01, 6));
    const Outcome there = compare(side[0], side[1]);
    const Outcome back = compare(side[1], side[0]);
    slower += there.status == 3;
    found += compare(side[0], drop).status == 3;
    asymmetric += (there.outcome == "slower") != (back.outcome == "faster");
  }
  std::printf("one run a side, 2 %% run offsets: unchanged called slower in %d of %d pairs; a 15 %% drop found in %d\n",
              slower, pairs, found);
  EXPECT_LE(slower, pairs * 2 / 100);
  EXPECT_GE(found, pairs * 95 / 100);
  EXPECT_EQ(asymmetric, 0);
}

// Several runs a side see the offsets themselves: four a side of an unchanged machine rarely
// differ, and a 6 % drop with the same 2 % offsets is found in most comparisons.
TEST(CompareDecision, FourRunsASideWithRunOffsets) {
  Noise g{77};
  const int trials = 300;
  int slower = 0, found = 0;
  std::vector<std::unique_ptr<DashModel>> keep;
  auto side = [&](double level) {
    std::vector<DashModel*> out;
    for (int k = 0; k < 4; ++k) {
      keep.push_back(synthetic_run(offset_rounds(g, level, 0.02, 0.01, 6)));
      out.push_back(keep.back().get());
    }
    return out;
  };
  for (int t = 0; t < trials; ++t) {
    const auto old_runs = side(1000);
    slower += compare(old_runs, side(1000)).status == 3;
    found += compare(old_runs, side(940)).status == 3;
    keep.clear();
  }
  std::printf("four runs a side, 2 %% run offsets: unchanged called slower in %d of %d; a 6 %% drop found in %d\n",
              slower, trials, found);
  EXPECT_LE(slower, trials * 3 / 100);
  EXPECT_GE(found, trials * 60 / 100);
}

}  // namespace

/*
 * Checks the axis-label arithmetic in report/scale.h against fixed tables. nice_ticks turns a data
 * range, a wanted label count and a from-zero flag into a Ticks whose values, count, step, lo, hi
 * and decimals are compared with exact expectations. round_ticks is checked separately for
 * round-number axes, whose labels must be whole.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "report/scale.h"
#include "report/svg.h"

namespace {

// Copies the first count entries of t.values so a whole tick list can be compared in one
// EXPECT_EQ.
std::vector<double> values(const Ticks& t) { return std::vector<double>(t.values, t.values + t.count); }

// Round steps that cover the data with a few labels, whatever the range.
TEST(NiceTicks, Ranges) {
  // Each row is a data range, the label count asked for, whether the axis must include zero, the
  // exact ticks expected and the decimals the labels need.
  const struct {
    double min, max;
    int wanted;
    bool from_zero;
    std::vector<double> ticks;
    int decimals;
  } cases[] = {
      {2839.7, 3069.2, 6, false, {2800, 2850, 2900, 2950, 3000, 3050, 3100}, 0},  // an index's rounds
      {0, 2124.4, 5, true, {0, 500, 1000, 1500, 2000, 2500}, 0},                  // a rate from zero
      {485.8, 787.5, 5, true, {0, 200, 400, 600, 800}, 0},
      {0.0012, 0.0047, 5, false, {0.001, 0.002, 0.003, 0.004, 0.005}, 3},          // tiny
      {1.2e9, 9.7e9, 5, false, {0, 2e9, 4e9, 6e9, 8e9, 1e10}, 0},                  // huge
      {1000, 1000, 5, false, {900, 950, 1000, 1050, 1100}, 0},                     // one value
      {0, 0, 5, true, {0, 0.2, 0.4, 0.6, 0.8, 1}, 1},                              // all zero
      {-3.5, 2.2, 6, false, {-4, -3, -2, -1, 0, 1, 2, 3}, 0},                      // negative
      {NAN, 5, 5, false, {0, 0.2, 0.4, 0.6, 0.8, 1}, 1},                           // not finite
  };
  for (const auto& c : cases) {
    const Ticks t = nice_ticks(c.min, c.max, c.wanted, c.from_zero);
    ASSERT_EQ(t.count, static_cast<int>(c.ticks.size())) << c.min << " to " << c.max;
    // The tolerance scales with the step, so both the 2e9 and the 0.001 steps allow an error of
    // one billionth of a step.
    for (int i = 0; i < t.count; ++i) EXPECT_NEAR(t.values[i], c.ticks[i], std::fabs(t.step) * 1e-9) << c.min << " to " << c.max;
    EXPECT_EQ(t.decimals, c.decimals) << c.min << " to " << c.max;
    EXPECT_LE(t.count, MAX_TICKS);
    // The NaN row has no range to cover, so only rows with finite bounds check that lo and hi
    // enclose the data.
    if (std::isfinite(c.min) && std::isfinite(c.max)) {
      EXPECT_LE(t.lo, c.min);
      EXPECT_GE(t.hi, c.max);
    }
  }
}

// Rounds are whole and start at 1.
TEST(NiceTicks, Rounds) {
  EXPECT_EQ(values(round_ticks(1, 6)), (std::vector<double>{1}));
  EXPECT_EQ(values(round_ticks(4, 6)), (std::vector<double>{1, 2, 3, 4}));
  // With 6 as the second argument, ten rounds come out as five ticks in steps of 2.
  EXPECT_EQ(values(round_ticks(10, 6)), (std::vector<double>{2, 4, 6, 8, 10}));
  // Only whole values, a start at 1 and an end at or past 32 are required here, not a particular
  // step.
  const Ticks many = round_ticks(32, 12);
  for (int i = 0; i < many.count; ++i) EXPECT_EQ(many.values[i], std::floor(many.values[i]));
  EXPECT_EQ(many.lo, 1);
  EXPECT_GE(many.hi, 32);
}

}  // namespace

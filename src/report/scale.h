#pragma once
// The ticks of a chart's axis: round values (1, 2 or 5 times a power of ten) that cover the data
// with a few labels, and the decimals that tell them apart.

constexpr int MAX_TICKS = 12;

struct Ticks {
  double lo, hi;  // the axis' ends: the first and the last tick
  double step;
  int count;
  double values[MAX_TICKS];
  int decimals;  // what a label needs to tell each tick from the next
};

// Ticks over [min, max] with about `wanted` labels (2 to MAX_TICKS - 1). With from_zero the axis
// starts at 0 when every value is above it (a rate). One value, or all equal, gets an axis around
// it; values that are not finite give 0 to 1.
Ticks nice_ticks(double min, double max, int wanted, bool from_zero);

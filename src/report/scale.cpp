#include "report/scale.h"

#include <cmath>

namespace {

// A round number near x > 0: 1, 2, 5 or 10 times a power of ten; the nearest with round, else
// the first not below x.
double nice_number(double x, bool round) {
  const double power = std::pow(10.0, std::floor(std::log10(x)));
  const double f = x / power;
  double nice;
  if (round)
    nice = f < 1.5 ? 1 : f < 3 ? 2 : f < 7 ? 5 : 10;
  else
    nice = f <= 1 ? 1 : f <= 2 ? 2 : f <= 5 ? 5 : 10;
  return nice * power;
}

}  // namespace

Ticks nice_ticks(double min, double max, int wanted, bool from_zero) {
  Ticks t{};
  if (!std::isfinite(min) || !std::isfinite(max)) min = 0, max = 1;
  if (min > max) {
    const double swap = min;
    min = max;
    max = swap;
  }
  if (from_zero && min > 0) min = 0;
  if (from_zero && max < 0) max = 0;
  if (max - min <= std::fabs(max) * 1e-12) {
    // One value: an axis around it, a tenth of it on either side (0 to 1 for zero).
    const double pad = max != 0 ? std::fabs(max) * 0.1 : 1;
    min = from_zero && min >= 0 ? 0 : min - pad;
    max += pad;
  }
  if (wanted < 2) wanted = 2;
  if (wanted > MAX_TICKS - 1) wanted = MAX_TICKS - 1;
  double step = nice_number((max - min) / (wanted - 1), true);
  // A rounded step may give more ticks than fit: take the next round step up until they do.
  for (;;) {
    const double lo = std::floor(min / step) * step, hi = std::ceil(max / step) * step;
    const int count = static_cast<int>(std::lround((hi - lo) / step)) + 1;
    if (count <= MAX_TICKS) {
      t.lo = lo;
      t.hi = hi;
      t.count = count;
      break;
    }
    step = nice_number(step * 1.5, false);
  }
  t.step = step;
  for (int i = 0; i < t.count; ++i) {
    const double v = t.lo + i * step;
    t.values[i] = std::fabs(v) < step * 1e-9 ? 0.0 : v;  // no "-0"
  }
  const int decimals = static_cast<int>(-std::floor(std::log10(step) + 1e-9));
  t.decimals = decimals > 0 ? decimals : 0;
  return t;
}

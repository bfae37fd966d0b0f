/*
 * Sorts each subtest's change into throughput-bound or dependency-bound by name, then compares the
 * median change of each kind to say which moved most. kinds_text lists and collects each kind's
 * changes, takes their medians and picks one reading.
 */
#include "verdict/kinds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Only these names are throughput-bound; work_kind calls any other name dependency-bound.
constexpr const char* kThroughputBound[] = {"sha256", "aes128ctr", "vec_f32", "crc32c", "lz4"};

// Sorts v in place, so n must be above 0; {-5,-3,-2,-1} gives -2.5.
double median_of(double* v, int n) {
  std::sort(v, v + n);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

}  // namespace

WorkKind work_kind(const char* name) {
  for (const char* t : kThroughputBound)
    if (std::strcmp(t, name) == 0) return WORK_THROUGHPUT;
  return WORK_DEPENDENCY;
}

void kinds_text(const KindChange* changes, int n, char* out, std::size_t cap) {
  if (cap == 0) return;
  out[0] = '\0';
  constexpr int MAX = 32;
  double pct[2][MAX];
  int count[2] = {0, 0};
  char names[2][200] = {"", ""};
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(changes[i].pct)) continue;
    const int k = work_kind(changes[i].name);
    // Past 32 of one kind, a subtest is left out of both the median and the name list.
    if (count[k] == MAX) continue;
    pct[k][count[k]++] = changes[i].pct;
    const std::size_t len = std::strlen(names[k]);
    std::snprintf(names[k] + len, sizeof names[k] - len, "%s%s %+.1f%%", len ? ", " : "", changes[i].name,
                  changes[i].pct);
  }
  // Index 0 and 1 follow WorkKind, so each kind needs at least one subtest.
  if (count[0] == 0 || count[1] == 0) return;
  const double tp = median_of(pct[0], count[0]), dp = median_of(pct[1], count[1]);
  if (std::fabs(tp) < KIND_MIN_PCT && std::fabs(dp) < KIND_MIN_PCT) return;
  // With tp -30 and dp -2.1 the signs match, so the kinds are not apart; 30 ≥ 2 × 2.1 names
  // throughput-bound work.
  const bool apart = tp * dp < 0 && std::fabs(tp) >= KIND_MIN_PCT && std::fabs(dp) >= KIND_MIN_PCT;
  const char* reading = apart ? "the kinds moved apart, which no single cause explains"
                        : std::fabs(tp) >= KIND_MOST * std::fabs(dp)
                            ? "throughput-bound work moved most, the mark of another thread on the same physical core"
                        : std::fabs(dp) >= KIND_MOST * std::fabs(tp)
                            ? "dependency-bound work moved most, the mark of a slower cache or memory path"
                            : "every kind moved alike, the mark of the clock or of the whole host";
  std::snprintf(out, cap, "throughput-bound %+.1f%% (%s), dependency-bound %+.1f%% (%s): %s", tp, names[0], dp,
                names[1], reading);
}

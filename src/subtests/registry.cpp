/*
 * Holds the subtest table and the index built over it. register_subtests copies the nine specs
 * into g_registry once, and kernel_state_kind picks each kernel's per-worker state by comparing
 * its function pointer. compute_index turns g_results into delivered and undisturbed single-thread
 * and all-core indexes in g_rounds, each 1000 times the geometric mean of rate over reference. A
 * selected subtest whose phase measured nothing zeroes that index and, if it is the first gap, is
 * named.
 */
#include "subtests/registry.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/round_state.h"
#include "run/config.h"
#include "run/control.h"

SubtestSpec g_registry[MAX_SUBTESTS];
int g_registry_count;

namespace {

constexpr SubtestSpec kSubtests[] = {
    {"int_scalar", "base", "Mops", kernel_int_scalar, 3, 1, 1},
    {"fp_scalar", "base", "Mflops", kernel_fp_scalar, 2, 1, 1},
    {"branch", "base", "Mops", kernel_branch, 2, 1, 0},
    {"ptr_chase", "base", "Mderef", kernel_ptr_chase, 1, 1, 0},
    {"sha256", "soft", "MB/s", kernel_sha256, 65536, 1, 1},
    {"crc32c", "soft", "MB/s", kernel_crc32c, 65536, 1, 0},
    {"lz4", "soft", "MB/s", kernel_lz4, 65536, 1, 0},
    {"aes128ctr", "soft", "MB/s", kernel_aes128ctr, 65536, 1, 0},
    {"vec_f32", "base", "Mflops", kernel_vec_f32, 16384, 1, 0},
};
static_assert(sizeof kSubtests / sizeof kSubtests[0] == 9);
static_assert(sizeof kSubtests / sizeof kSubtests[0] <= MAX_SUBTESTS);

}  // namespace

// aes128ctr has no reference: it is reported but never enters the index.
const ReferenceRow subtest_refs[REFERENCE_ROWS] = {
    {"int_scalar", "base", 600.0}, {"fp_scalar", "base", 700.0}, {"branch", "base", 400.0},
    {"ptr_chase", "base", 200.0},  {"sha256", "soft", 300.0},    {"crc32c", "soft", 800.0},
    {"lz4", "soft", 400.0},        {"vec_f32", "base", 1500.0},
};

// Returns at once when the registry already holds anything, so a second call adds no duplicates.
void register_subtests() {
  if (g_registry_count != 0) return;
  for (const SubtestSpec& s : kSubtests) g_registry[g_registry_count++] = s;
}

// Any kernel not listed here gets the plain data state.
KernelStateKind kernel_state_kind(KernelFn kernel) {
  if (kernel == kernel_branch) return STATE_BRANCH;
  if (kernel == kernel_ptr_chase) return STATE_CHASE;
  if (kernel == kernel_lz4) return STATE_LZ4;
  if (kernel == kernel_vec_f32) return STATE_VEC;
  if (kernel == kernel_aes128ctr) return STATE_AES;
  return STATE_DATA;
}

// Picks the reason from the phase's start delay alone.
const char* unmeasured_why(const PhaseResult& p) {
  return p.start_delay_ms > 0 ? "held off its CPU for the whole phase" : "its worker did not run";
}

void describe_unmeasured(const SubtestResult& r, char* out, unsigned cap) {
  if (cap == 0) return;
  out[0] = '\0';
  // NaN rates fail > 0 and count as gaps, and an all-core gap counts only when that phase ran. Two
  // gaps give "st,mt: " followed by the ST phase's reason.
  const bool st_gap = !(r.st.rate > 0), mt_gap = r.mt_ran && !(r.mt.rate > 0);
  if (st_gap || mt_gap)
    std::snprintf(out, cap, "%s%s%s: %s", st_gap ? "st" : "", st_gap && mt_gap ? "," : "", mt_gap ? "mt" : "",
                  unmeasured_why(st_gap ? r.st : r.mt));
}

namespace {
void note_gap(const char* name, const PhaseResult& p) {
  RoundState& rs = g_rounds;
  // Only the first gap is kept; compute_index clears it before each pass.
  if (rs.gap_name[0]) return;
  std::snprintf(rs.gap_name, sizeof rs.gap_name, "%s", name);
  std::snprintf(rs.gap_why, sizeof rs.gap_why, "%s", unmeasured_why(p));
}
}  // namespace

void compute_index() {
  // Gaps are reset on each call, so the flags and name describe only the current results.
  g_rounds.gap_st = g_rounds.gap_mt = 0;
  g_rounds.gap_name[0] = g_rounds.gap_why[0] = '\0';
  if (g_config.mode == MODE_PROBE) {
    g_rounds.index_st = 0.0;
    g_rounds.index_mt = 0.0;
    g_rounds.uindex_st = 0.0;
    g_rounds.uindex_mt = 0.0;
    g_rounds.index_n = 0;
    return;
  }
  // Sums of log(rate / reference): delivered ST, MT, then undisturbed ST, MT.
  double sum[4] = {0, 0, 0, 0};
  int count[4] = {0, 0, 0, 0};
  int portable = 0;
  // Rates are per second and references are in millions, so a rate of 1.2e9 against a reference of
  // 600 adds log 2.
  auto add = [&](int k, double rate, double ref) {
    if (!(rate > 0)) return;
    sum[k] += std::log(rate / 1e6 / ref);
    ++count[k];
  };
  for (int i = 0; i < g_result_count; ++i) {
    const SubtestResult& r = g_results[i];
    const ReferenceRow* ref = nullptr;
    for (const ReferenceRow& row : subtest_refs) {
      if (std::strcmp(row.name, r.spec->name) == 0 && std::strcmp(row.isa, r.spec->isa) == 0) {
        ref = &row;
        break;
      }
    }
    // A match needs both name and isa. A subtest with no row, or with a non-positive reference,
    // counts toward no index.
    if (!ref || ref->mrate <= 0) continue;
    ++portable;
    // One phase into its delivered (k) and undisturbed (k + 2) sums, or a gap in that index.
    auto fold = [&](int k, const PhaseResult& p, int* gap) {
      // The undisturbed rate is folded only when the delivered rate is positive. A zero
      // undisturbed rate is skipped by add instead of being marked as a gap, so that index can
      // average over fewer subtests.
      if (p.rate > 0) {
        add(k, p.rate, ref->mrate);
        add(k + 2, p.undisturbed_rate, ref->mrate);
      } else {
        *gap = 1;
        note_gap(r.spec->name, p);
      }
    };
    fold(0, r.st, &g_rounds.gap_st);
    if (r.mt_ran) {
      g_rounds.has_mt = 1;
      fold(1, r.mt, &g_rounds.gap_mt);
    }
  }
  // An index stands only over every selected portable subtest.
  auto index = [&](int k, bool gap) { return !gap && count[k] > 0 ? 1000.0 * std::exp(sum[k] / count[k]) : 0.0; };
  // Ratios of 2 and 0.5 give a mean log of 0 and an index of 1000. The undisturbed indexes reuse
  // the delivered gap flags.
  g_rounds.index_st = index(0, g_rounds.gap_st);
  g_rounds.index_mt = index(1, g_rounds.gap_mt);
  g_rounds.uindex_st = index(2, g_rounds.gap_st);
  g_rounds.uindex_mt = index(3, g_rounds.gap_mt);
  g_rounds.index_n = portable;
}

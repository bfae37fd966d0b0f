#pragma once
// Synthetic saved runs for the decisions over runs (compare, fleet) and for their calibration.
// A run of a machine carries its own offset, drawn once a run and shared by all its rounds (the
// host's state, where its memory landed), and round noise around it: rounds of one run agree more
// closely than two runs do, as on the shared machines tallyfox runs on.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "engine/round_state.h"
#include "events/event_reader.h"
#include "events/fleet.h"
#include "synthetic_noise.h"

constexpr int SYNTH_SUBTESTS = 10;  // 20 figures: ST and MT of each

// The rounds of one run of a machine at `level`: the run's offset has standard deviation run_sd,
// each of its n rounds round_sd around it (fractions).
inline std::vector<double> offset_rounds(Noise& g, double level, double run_sd, double round_sd, int n) {
  const double run_level = level * (1 + run_sd * g.gauss());
  std::vector<double> rounds(static_cast<std::size_t>(n));
  for (double& x : rounds) x = run_level * (1 + round_sd * g.gauss());
  return rounds;
}

inline double median_of_last(const std::vector<double>& v) {
  const int k = v.size() < ROUND_WINDOW ? static_cast<int>(v.size()) : ROUND_WINDOW;
  return median(v.data() + v.size() - k, k);
}

// A saved full run as the reader leaves it: index rounds (all-core twice the single-thread one,
// unless mt is false), and SYNTH_SUBTESTS subtests whose per-round rates follow `rates` (or the
// index rounds scaled, when empty). Each run gets an identity of its own.
inline std::unique_ptr<DashModel> synthetic_run(const std::vector<double>& rounds, bool mt = true,
                                                const std::vector<std::vector<double>>& rates = {},
                                                const char* verdict = "clean") {
  static uint64_t next_id = 1;
  auto m = std::make_unique<DashModel>();
  std::snprintf(m->mode, sizeof m->mode, "full");
  std::snprintf(m->verdict, sizeof m->verdict, "%s", verdict);
  std::snprintf(m->cpu_model, sizeof m->cpu_model, "Test CPU");
  std::snprintf(m->quiesce, sizeof m->quiesce, "rt");
  std::snprintf(m->profile, sizeof m->profile, "standard");
  m->phase_seconds = 0.6;
  m->ncpu = m->cpus_used = 2;
  m->ref_version = 2;
  m->run_id = next_id++;
  m->result_received = true;
  m->result_rounds = m->round_count = static_cast<int>(rounds.size());
  for (std::size_t k = 0; k < rounds.size(); ++k) {
    m->rounds[k].index_st = rounds[k];
    m->rounds[k].index_mt = mt ? 2 * rounds[k] : 0;
  }
  m->index_st = median_of_last(rounds);
  m->index_mt = mt ? 2 * m->index_st : 0;
  m->row_count = SYNTH_SUBTESTS;
  for (int i = 0; i < SYNTH_SUBTESTS; ++i) {
    DashSubtestRow& r = m->rows[i];
    std::snprintf(r.name, sizeof r.name, "sub%d", i);
    std::snprintf(r.isa, sizeof r.isa, "base");
    std::snprintf(r.unit, sizeof r.unit, "Mops");
    const std::vector<double>& v = i < static_cast<int>(rates.size()) ? rates[i] : rounds;
    r.sample_count = static_cast<int>(v.size());
    for (std::size_t k = 0; k < v.size(); ++k) {
      r.st_samples[k] = v[k] / (i + 1);
      r.mt_samples[k] = mt ? 2 * v[k] / (i + 1) : 0;
      r.sample_round[k] = static_cast<int>(k);
    }
  }
  return m;
}

// One machine's saved run as the fleet keeps it: its index is the median of its last rounds.
inline FleetRun synthetic_fleet_run(const char* host, const std::vector<double>& rounds, const char* verdict = "clean",
                                    const char* started = "2026-12-01T00:00:00Z") {
  static uint64_t next_id = 1;
  FleetRun r{};
  std::snprintf(r.path, sizeof r.path, "%s.ndjson", host);
  std::snprintf(r.host, sizeof r.host, "%s", host);
  std::snprintf(r.started_utc, sizeof r.started_utc, "%s", started);
  std::snprintf(r.model, sizeof r.model, "Test CPU");
  std::snprintf(r.quiesce, sizeof r.quiesce, "rt");
  std::snprintf(r.verdict, sizeof r.verdict, "%s", verdict);
  std::snprintf(r.subtests, sizeof r.subtests, "int_scalar/base");
  std::snprintf(r.tool_version, sizeof r.tool_version, "0.1.1");
  std::snprintf(r.build, sizeof r.build, "GNU-12.2.0 -O2 sha256:0");
  r.run_id = next_id++;
  r.phase_seconds = 0.6;
  r.ncpu = r.cpus_used = 8;
  r.ref_version = 2;
  r.mt = true;
  r.index = median_of_last(rounds);
  const int total = static_cast<int>(rounds.size());
  r.round_count = total < ROUND_WINDOW ? total : ROUND_WINDOW;
  for (int k = 0; k < r.round_count; ++k) r.rounds[k] = rounds[static_cast<std::size_t>(total - r.round_count + k)];
  r.spread_pct = total >= ROUND_WINDOW ? relative_spread(rounds.data(), total, ROUND_WINDOW) * 100 : -1;
  return r;
}

// The rule operators use on a fleet's figures: a machine below the median by more than three
// times the (normal-scaled) median absolute deviation of all machines' figures.
inline double median_any(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5;
}

inline std::vector<bool> mad_rule_flags(const std::vector<double>& index) {
  std::vector<double> v = index;
  const double mid = median_any(v);
  for (double& x : v) x = std::fabs(x - mid);
  const double mad = 1.4826 * median_any(v);
  std::vector<bool> flags(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) flags[i] = index[i] < mid - 3 * mad;
  return flags;
}

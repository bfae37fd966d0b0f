/*
 * Holds the run's shared state: the atomics in g_run, the chosen bench CPUs, the result table and
 * the phase plan. plan_phases decides how long each phase lasts and why, and phase_basis_key and
 * phase_plan_text name that basis for saved output and for people. reset_run_control puts every
 * piece back to its starting value before a run, and now_ms and the output_wait pair stamp how
 * long output has been blocked.
 */
#include "run/control.h"

#include <cstdio>
#include <ctime>

// The deadline starts at -1.0, the same value reset_run_control gives it.
RunControl g_run = {0.0, 0.0, -1.0, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, 0};
int bench_cpus[MAX_CPUS];
int cpus_used;
const char* all_core_note = "";
SubtestResult g_results[MAX_RESULTS];
int g_result_count;
double phase_seconds = 0.6;
PhasePlan g_phase_plan = {FULL_PHASE_SECONDS, PHASE_DEFAULT, 0};
ProgressHook progress_hook;

PhasePlan plan_phases(bool full, bool realtime, bool seconds_given, double given, long rt_runtime_us,
                      long rt_period_us) {
  if (!full) return {PROBE_PHASE_SECONDS, PHASE_PROBE, 0};
  if (seconds_given) return {given, PHASE_GIVEN, 0};
  // A negative runtime means no real-time cap at all, and a runtime equal to the period caps
  // nothing.
  const bool throttled = rt_runtime_us >= 0 && rt_runtime_us < rt_period_us;
  // Periods under 50 ms or over 2 s are not fitted to; the default length is used instead.
  if (!realtime || !throttled || rt_period_us < 50000 || rt_period_us > 2000000)
    return {FULL_PHASE_SECONDS, PHASE_DEFAULT, 0};
  const double period = static_cast<double>(rt_period_us) / 1e6;
  int k = 1;
  while (k * period < FULL_PHASE_SECONDS - 1e-9) ++k;
  return {k * period, PHASE_RT_PERIODS, k};
}

const char* phase_basis_key(int basis) {
  switch (basis) {
    case PHASE_PROBE: return "probe";
    case PHASE_GIVEN: return "given";
    case PHASE_RT_PERIODS: return "rt_periods";
  }
  return "default";
}

void phase_plan_text(const PhasePlan& p, char* out, unsigned long cap) {
  switch (p.basis) {
    case PHASE_PROBE: std::snprintf(out, cap, "a probe's short phases"); return;
    case PHASE_GIVEN: std::snprintf(out, cap, "as given by --seconds"); return;
    case PHASE_RT_PERIODS:
      std::snprintf(out, cap, "%s real-time period%s, so every phase holds the same throttled share",
                    p.periods == 1 ? "one" : "whole", p.periods == 1 ? "" : "s");
      return;
  }
  std::snprintf(out, cap, "the default: no real-time throttling cuts into the phases");
}

const char* missing_all_core_note(bool full, int selected, int used) {
  // Probe runs and runs with two or more bench CPUs need no note.
  if (!full || used >= 2) return "";
  if (selected >= 2)  // the real-time level kept one of a small machine's CPUs free
    return "no all-core phase: it needs two bench CPUs, and at real-time priority one CPU is left free "
           "when 2 to 4 CPUs are selected; --quiesce none measures all cores";
  return "no all-core phase: it needs two bench CPUs, and this run has one";
}

double now_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long now_ms() {
  const long ms = static_cast<long>(now_seconds() * 1000.0);
  // The result is never 0, so a stamped wait can't be mistaken for the 0 that output_wait_end
  // stores to mean "not waiting".
  return ms > 0 ? ms : 1;
}

void output_wait_begin() { g_run.output_wait_ms.store(now_ms(), std::memory_order_relaxed); }

void output_wait_end() { g_run.output_wait_ms.store(0, std::memory_order_relaxed); }

void reset_run_control() {
  g_run.launch_time = now_seconds();
  g_run.rounds_epoch = g_run.launch_time;
  g_run.deadline = -1.0;
  g_run.stop_requested.store(0, std::memory_order_relaxed);
  g_run.cleanup_done.store(0, std::memory_order_relaxed);
  g_run.dash_terminal.store(0, std::memory_order_relaxed);
  g_run.suspended.store(0, std::memory_order_relaxed);
  g_run.output_released.store(0, std::memory_order_relaxed);
  g_run.output_wait_ms.store(0, std::memory_order_relaxed);
  g_run.machine_held.store(0, std::memory_order_relaxed);
  g_run.frame_writing.store(0, std::memory_order_relaxed);
  g_run.stop_deferred.store(0, std::memory_order_relaxed);
  g_run.watchdog_tick_ms.store(0, std::memory_order_relaxed);
  g_run.watchdog_gap.store(0, std::memory_order_relaxed);
  g_run.continued.store(0, std::memory_order_relaxed);
  // not_isolated is a plain field, not an atomic, so it gets a plain assignment.
  g_run.not_isolated = 0;
  cpus_used = 0;
  all_core_note = "";
  g_result_count = 0;
  phase_seconds = FULL_PHASE_SECONDS;
  g_phase_plan = {FULL_PHASE_SECONDS, PHASE_DEFAULT, 0};
  progress_hook = nullptr;
}

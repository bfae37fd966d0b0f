/*
 * Measures how much a phase was disturbed. Each worker thread snapshots its own schedstat run and
 * wait times and its involuntary switch count. Clock and temperature readings go into a
 * PhaseAccounting, and account_worker folds in each joined worker's start and end snapshots.
 * phase_accounting_begin must run first and phase_close last. account_worker and phase_close set
 * flags in the global core_marks by CPU position, and temperature_value sets thermal_mark_reached
 * once; reset_interference clears both.
 */
#include "engine/interference.h"

#include <cinttypes>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "machine/paths.h"
#include "machine/sensors.h"

// account_worker sets the contended mark only on a zero entry, while phase_close overwrites any
// entry with the throttled mark.
uint8_t core_marks[MAX_CPUS];
int thermal_mark_reached;

void reset_interference() {
  std::memset(core_marks, 0, sizeof core_marks);
  thermal_mark_reached = 0;
}

int parse_schedstat(const char* text, uint64_t* run_ns, uint64_t* wait_ns) {
  unsigned long long run = 0, wait = 0;
  // Both leading numbers must parse; any later fields of the text are ignored.
  if (std::sscanf(text, "%llu %llu", &run, &wait) != 2) return -1;
  *run_ns = run;
  *wait_ns = wait;
  return 0;
}

void take_sched_snapshot(SchedSnapshot* out) {
  // The thread id, not the process id, is used so the path names the calling thread's own task
  // entry.
  const long tid = syscall(SYS_gettid);
  char path[128];
  char buf[128];
  out->run_ns = 0;
  out->wait_ns = 0;
  // Zeroed first so a failed open, read or parse leaves valid at 0 with zero counters.
  out->valid = 0;
  if (make_path(path, sizeof path, "/proc/self/task/%ld/schedstat", tid) >= 0 &&
      read_small_file(path, buf, sizeof buf) > 0) {
    out->valid = parse_schedstat(buf, &out->run_ns, &out->wait_ns) == 0 ? 1 : 0;
  }
  rusage ru{};
  // A failed getrusage counts as 0 switches.
  out->nivcsw = getrusage(RUSAGE_THREAD, &ru) == 0 ? static_cast<int32_t>(ru.ru_nivcsw) : 0;
}

int open_own_schedstat() {
  const long tid = syscall(SYS_gettid);
  char path[128];
  if (make_path(path, sizeof path, "/proc/self/task/%ld/schedstat", tid) < 0) return -1;
  return open(path, O_RDONLY | O_CLOEXEC);
}

bool read_schedstat_wait(int fd, uint64_t* wait_ns) {
  if (fd < 0) return false;
  char buf[128];
  // pread at offset 0 rereads the same descriptor from its start without seeking, leaving one byte
  // for the terminator.
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return false;
  buf[n] = '\0';
  uint64_t run = 0;
  return parse_schedstat(buf, &run, wait_ns) == 0;
}

void close_own_schedstat(int fd) {
  if (fd >= 0) close(fd);
}

void phase_accounting_begin(PhaseAccounting* acc, int n) {
  acc->n = n;
  // low and second start at KHZ_NO_SAMPLE and high at 0, so the first reading replaces all three;
  // only the first MAX_CPUS entries are reset.
  for (int i = 0; i < n && i < MAX_CPUS; ++i) acc->samples[i] = {KHZ_NO_SAMPLE, KHZ_NO_SAMPLE, 0};
  acc->lowest = KHZ_NO_SAMPLE;
  acc->highest = 0;
  acc->peak_mc = -1;
  acc->sum_run = 0;
  acc->sum_wait = 0;
  acc->sum_sw = 0;
  acc->wait_pct = 0.0;
  acc->had_run = 0;
}

void clock_sample_value(PhaseAccounting* acc, int i, int32_t khz) {
  if (khz <= 0) return;
  ClockSamples& s = acc->samples[i];
  // Keeps the two lowest readings: 3000000, 2000000, then 2500000 leave low 2000000 and second
  // 2500000.
  if (khz < s.khz_low) {
    s.khz_second = s.khz_low;
    s.khz_low = khz;
  } else if (khz < s.khz_second) {
    s.khz_second = khz;
  }
  if (khz > s.khz_high) s.khz_high = khz;
  if (khz < acc->lowest) acc->lowest = khz;
  if (khz > acc->highest) acc->highest = khz;
}

void clock_sample(PhaseAccounting* acc, const int* worker_cpus) {
  for (int i = 0; i < acc->n; ++i) {
    const long k = read_cur_khz(worker_cpus[i]);
    // Clamped so an oversized reading is not cast to a negative value and skipped; error readings
    // at or below 0 are skipped.
    clock_sample_value(acc, i, k > INT32_MAX ? INT32_MAX : static_cast<int32_t>(k));
  }
}

void temperature_value(PhaseAccounting* acc, int32_t reading_mc) {
  if (reading_mc > acc->peak_mc) acc->peak_mc = reading_mc;
  // The notice prints once until reset_interference, while peak_mc keeps updating.
  if (reading_mc >= THERMAL_MARK_MC && !thermal_mark_reached) {
    thermal_mark_reached = 1;
    std::fprintf(stderr,
                 "tallyfox: %.1f°C reached (%.0f°C mark) — measuring the sustained state, not stopping\n",
                 reading_mc / 1000.0, THERMAL_MARK_MC / 1000.0);
  }
}

void temperature_step(PhaseAccounting* acc) { temperature_value(acc, read_temperature()); }

void account_worker(PhaseAccounting* acc, int cpu, const SchedSnapshot& start, const SchedSnapshot& end,
                    uint64_t late_ns) {
  acc->sum_sw += static_cast<int64_t>(end.nivcsw) - start.nivcsw;
  // A snapshot that could not be read, or counters that stepped back, give no wait data rather
  // than a wrapped difference that would fake a huge wait.
  if (!start.valid || !end.valid || end.run_ns < start.run_ns || end.wait_ns < start.wait_ns) return;
  const uint64_t d_run = end.run_ns - start.run_ns;
  const uint64_t d_wait = end.wait_ns - start.wait_ns + late_ns;
  acc->sum_run += d_run;
  acc->sum_wait += d_wait;
  // Zero-run time still adds to the sums, but the percentage is skipped to avoid dividing by zero.
  if (d_run == 0) return;
  acc->had_run = 1;
  const double p = static_cast<double>(d_wait) * 100.0 / static_cast<double>(d_run);
  if (p > acc->wait_pct) acc->wait_pct = p;
  // For example, 6 ms of wait over 100 ms of run is 6%, which marks the core unless it already has
  // a mark.
  if (p > 5.0) {
    const int pos = cpu_position(cpu);
    if (pos >= 0 && core_marks[pos] == 0) core_marks[pos] = MARK_CONTENDED;
  }
}

void phase_close(PhaseAccounting* acc, const int* worker_cpus, PhaseResult* out) {
  out->wait_pct = acc->had_run ? acc->wait_pct : 0.0;
  out->wait_agg = acc->sum_run > 0
                      ? static_cast<double>(acc->sum_wait) * 100.0 / static_cast<double>(acc->sum_run)
                      : 0.0;
  out->wait_seconds = static_cast<double>(acc->sum_wait) / 1e9;
  out->run_seconds = static_cast<double>(acc->sum_run) / 1e9;
  // The 64-bit sum is narrowed to int32.
  out->nivcsw = static_cast<int32_t>(acc->sum_sw);
  out->khz_lo = acc->lowest == KHZ_NO_SAMPLE ? 0 : acc->lowest;
  out->khz_hi = acc->highest;
  out->clock_ratio = 1.0;
  for (int i = 0; i < acc->n; ++i) {
    const ClockSamples& s = acc->samples[i];
    // The ratio uses the second-lowest reading, so a worker needs two readings, and one low
    // reading alone cannot lower it. A second of 1700000 against a high of 2000000 gives 0.85 and
    // marks the core throttled; 1800000 gives exactly 0.9 and does not.
    if (s.khz_high <= 0 || s.khz_second == KHZ_NO_SAMPLE) continue;
    const double r = static_cast<double>(s.khz_second) / static_cast<double>(s.khz_high);
    if (r < out->clock_ratio) out->clock_ratio = r;
    if (r < 0.9) {
      const int pos = cpu_position(worker_cpus[i]);
      if (pos >= 0) core_marks[pos] = MARK_THROTTLED;
    }
  }
  out->peak_mc = acc->peak_mc;
}

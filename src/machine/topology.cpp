/*
 * Builds the process-wide description of the machine once at start. discover_cpus walks logical
 * CPU numbers upward and takes entries until it has as many as the online count, reading each
 * one's maximum frequency, capacity, core and package through the path root. split_pe then marks
 * entries as P or E, count_cores folds SMT siblings into cores and counts them by that mark, and
 * read_platform_settings reads the isolated list and the RT throttling values. The order in
 * read_topology matters because count_cores reads is_e, which split_pe writes, and every counter
 * only adds to the zeroed global.
 */
#include "machine/topology.h"

#include <climits>
#include <cstdio>
#include <unistd.h>

#include "machine/paths.h"

// Zero-initialised as a global; read_topology depends on that, because ncpu and the thread and
// core counts are incremented, never assigned.
MachineInfo g_machine;

namespace {

// The default behind g_online_cpus; sysconf returns -1 when the count is not available, which
// discover_cpus treats as no CPU found.
long sysconf_online() { return sysconf(_SC_NPROCESSORS_ONLN); }

// The values stored when the scheduler files cannot be read, as the header documents them.
constexpr long RT_RUNTIME_FALLBACK = 950000;
constexpr long RT_PERIOD_FALLBACK = 1000000;

// The sysfs values arrive as long; this pins them into the int32 fields instead of letting them
// wrap, so 3000000000 is stored as 2147483647.
int32_t clamp_i32(long v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A CPU exists when its topology is readable, or at least its directory is there (an offline
// CPU keeps its directory but loses its topology).
bool cpu_exists(int k) {
  char path[ROOTED_PATH_MAX];
  if (make_path(path, sizeof path, "/sys/devices/system/cpu/cpu%d/topology/core_id", k) >= 0 &&
      access(path, R_OK) == 0)
    return true;
  return make_path(path, sizeof path, "/sys/devices/system/cpu/cpu%d", k) >= 0 &&
         access(path, F_OK) == 0;
}

// fallback is what the field gets when the file is missing or unreadable: 0 for frequency and
// capacity, -1 for the ids, which count_cores treats as unknown.
int32_t read_cpu_fact(int k, const char* leaf, long fallback) {
  return clamp_i32(read_pseudo_long(fallback, "/sys/devices/system/cpu/cpu%d/%s", k, leaf));
}

void discover_cpus(MachineInfo* m) {
  long online = g_online_cpus();
  if (online >= 1) {
    // Stops as soon as ncpu reaches the online count: with CPUs 0 to 3 present and an online count
    // of 2, only 0 and 1 are taken. Gaps in the numbering are skipped, and numbers from MAX_CPUS
    // up are never looked at.
    for (int k = 0; k < MAX_CPUS && m->ncpu < online; ++k) {
      if (!cpu_exists(k)) continue;
      int i = m->ncpu++;
      m->cpu_ids[i] = k;
      m->max_khz[i] = read_cpu_fact(k, "cpufreq/cpuinfo_max_freq", 0);
      m->capacity[i] = read_cpu_fact(k, "cpu_capacity", 0);
      m->core_id[i] = read_cpu_fact(k, "topology/core_id", -1);
      m->package_id[i] = read_cpu_fact(k, "topology/physical_package_id", -1);
    }
  }
  // Entry 0 keeps its zero facts: a lone CPU 0 of core 0 in package 0.
  if (m->ncpu == 0) {
    // So ncpu is never 0 after discovery, also when the online count is below 1, and later loops
    // and cpu_position always have an entry.
    m->ncpu = 1;
    m->cpu_ids[0] = 0;
  }
}

void read_platform_settings(MachineInfo* m) {
  char buf[256];
  if (read_pseudo_file(buf, sizeof buf, "/sys/devices/system/cpu/isolated") > 0)
    std::snprintf(m->isolcpus, sizeof m->isolcpus, "%.127s", buf);
  m->rt_runtime_us = read_pseudo_long(RT_RUNTIME_FALLBACK, "/proc/sys/kernel/sched_rt_runtime_us");
  m->rt_period_us = read_pseudo_long(RT_PERIOD_FALLBACK, "/proc/sys/kernel/sched_rt_period_us");
  // The period is kept positive; the runtime is left as read, since -1 there means throttling is
  // off.
  if (m->rt_period_us <= 0) m->rt_period_us = RT_PERIOD_FALLBACK;
}

}  // namespace

// Read through this pointer so a test can set the online count.
long (*g_online_cpus)() = sysconf_online;

void split_pe(MachineInfo* m) {
  auto rank = [m](int i) -> int64_t { return m->capacity[i] != 0 ? m->capacity[i] : m->max_khz[i]; };
  int64_t maxv = 0;
  for (int i = 0; i < m->ncpu; ++i)
    if (rank(i) > maxv) maxv = rank(i);
  // With ranks 1024 and 512, maxv is 1024 and the threshold 1024 - 128 = 896, so the 512 CPU is E
  // and hybrid becomes 1. A rank of 0 never counts as E, so a machine with nothing read is all P.
  int64_t threshold = maxv - maxv / 8;
  for (int i = 0; i < m->ncpu; ++i) {
    int64_t v = rank(i);
    m->is_e[i] = (v > 0 && maxv > 0 && v < threshold) ? 1 : 0;
    if (m->is_e[i])
      ++m->e_threads;
    else
      ++m->p_threads;
  }
  m->hybrid = (m->p_threads > 0 && m->e_threads > 0) ? 1 : 0;
}

void count_cores(MachineInfo* m) {
  for (int i = 0; i < m->ncpu; ++i) {
    bool new_core = true;
    if (m->core_id[i] >= 0) {
      for (int j = 0; j < i; ++j) {
        // Two threads of core 0 in package 0 count once, while core 0 of package 1 is a core of
        // its own. The earliest entry of a core decides whether it counts as P or E.
        if (m->core_id[j] == m->core_id[i] && m->package_id[j] == m->package_id[i]) {
          new_core = false;
          break;
        }
      }
    }
    if (!new_core) continue;
    ++m->ncores;
    if (m->is_e[i])
      ++m->e_cores;
    else
      ++m->p_cores;
  }
}

// Must run once: a second call would append CPUs again and double every counter.
void read_topology() {
  discover_cpus(&g_machine);
  split_pe(&g_machine);
  count_cores(&g_machine);
  read_platform_settings(&g_machine);
}

int cpu_position(int cpu) {
  // The bound keeps the scan inside cpu_ids even if ncpu were larger.
  int n = g_machine.ncpu < MAX_CPUS ? g_machine.ncpu : MAX_CPUS;
  for (int i = 0; i < n; ++i)
    if (g_machine.cpu_ids[i] == cpu) return i;
  return -1;
}

#pragma once
// Many saved runs at once: the machines grouped by what should make them equal, and each judged
// against the rest of its group by the rank rule of a comparison. A machine slower beyond noise
// and by more than a minimum is slower than its group when its run was clean, and disturbed
// (measure again) when it was not.
#include <cstddef>

#include "engine/round_state.h"

constexpr double DEFAULT_FLEET_MIN_PCT = 3.0;
constexpr int FLEET_SLOWER_STATUS = 3;
constexpr int FLEET_MAX_ROWS = 16;

enum FleetJudgement : int {
  FLEET_ALONE,          // a group of one: judged against nothing
  FLEET_NOISE_UNKNOWN,  // too few rounds on a side to tell
  FLEET_WITHIN_NOISE,
  FLEET_SLOWER,         // slower than its group beyond noise and the minimum, and clean
  FLEET_DISTURBED,      // as slow, but its run was not clean: measure again
  FLEET_FASTER,
};

// One machine's run, kept small: only what the report needs.
struct FleetRun {
  char path[256];
  char host[65];
  char model[96];
  int ncpu;
  int cpus_used;       // the CPUs the run measured on
  char quiesce[12];
  int ref_version;
  char subtests[256];  // "name/isa,..." in row order: runs with other subtests are not twins
  char verdict[16];
  bool probe;          // a probe: no index, grouped with probes only
  bool mt;             // the index is the all-core one
  double index;
  double rounds[ROUND_WINDOW];  // the rounds the index is the median of
  int round_count;
  double spread_pct;   // the range of those rounds, %; -1 when fewer than ROUND_WINDOW
  // What sets machines apart, "" where the run did not record it.
  char kernel[65], governor[32], microcode[32], hypervisor[32], boost[8], smt[8], memory[16];
  int row_count;
  char row_name[FLEET_MAX_ROWS][28];  // "name isa"
  double row_st[FLEET_MAX_ROWS];
  // Set by the judgement.
  int group;
  int judgement;       // FleetJudgement
  double group_pct;    // against the group's median index, %
  double p_value;
};

// The compact run of a loaded stream (see load_event_stream).
struct DashModel;
void fleet_run_from(const DashModel& m, const char* path, FleetRun* out);
// Groups runs[0..n) and judges every run against the others of its group; returns the number of
// groups. min_pct: the smallest slowdown that counts.
int fleet_judge(FleetRun* runs, int n, double min_pct);
// The lines that set run k apart from its group's majority and its slowest subtests against the
// group, e.g. "governor powersave (7 of 8: performance)"; written into out.
void fleet_differences(const FleetRun* runs, int n, int k, char* out, std::size_t cap);

// --fleet FILE...: reads the saved runs (a folder stands for its *.ndjson files), prints the
// report and returns the status: 3 when a machine is slower than its group, 1 when no file could
// be read, else 0. Bad files are named one line each on standard error.
int run_fleet(char* const* args, int count, double min_pct, const char* peers_path, int json);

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
  FLEET_ALONE,          // a group of one, or a probe: judged against nothing
  FLEET_NOISE_UNKNOWN,  // too few rounds on a side to tell
  FLEET_WITHIN_NOISE,
  FLEET_SLOWER,         // slower than its group beyond noise and the minimum, and clean
  FLEET_DISTURBED,      // as slow, but its run was not clean: measure again
  FLEET_FASTER,         // faster beyond noise and the minimum
  FLEET_SLIGHTLY_SLOWER,  // slower beyond noise, but by less than the minimum
  FLEET_SLIGHTLY_FASTER,  // faster beyond noise, but by less than the minimum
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
  double row_rate[FLEET_MAX_ROWS];    // each subtest's rate in the phase the index is of
  // Set by the judgement.
  int group;
  int judgement;       // FleetJudgement
  double group_pct;    // against the median index of its reference twins (the clean rest of its group), %
  double p_value;
  int pool_runs;       // the machines whose rounds it was tested against
};

// The runs of each group, group by group: group g's runs are members[start[g]..start[g + 1]), in
// file order. Groups are numbered in the order their first run was given.
struct FleetGroups {
  int count;
  int* members;
  int* start;
};

// The compact run of a loaded stream (see load_event_stream).
struct DashModel;
void fleet_run_from(const DashModel& m, const char* path, FleetRun* out);
// Groups runs[0..n) and judges every run against the others of its group. min_pct: the smallest
// difference that counts. Returns false when out of memory; free the groups with fleet_free.
//
// A machine is tested by the rank rule of a comparison against a pool of the rest of its group's
// rounds: those of its clean twins (all of them when none is clean, since a disturbed twin would
// hide a slow one), at most CHANGE_MAX_SAMPLES / ROUND_WINDOW machines spread evenly over their
// range of indexes, so that neither the order of the files nor the size of the group bends it.
bool fleet_judge(FleetRun* runs, int n, double min_pct, FleetGroups* groups);
void fleet_free(FleetGroups* groups);
// What sets run k apart from its group: every recorded fact in which it differs from the value a
// majority of its group holds, e.g. "governor powersave (7 of 8: performance)", then the subtests
// in which it is slowest against the rest of its group; written into out.
void fleet_differences(const FleetRun* runs, const FleetGroups& groups, int k, char* out, std::size_t cap);

// --fleet FILE...: reads the saved runs (a folder stands for its *.ndjson files), prints the
// report and returns the status: 3 when a machine is slower than its group, 1 when no file could
// be read, else 0. Bad files are named one line each on standard error.
int run_fleet(char* const* args, int count, double min_pct, const char* peers_path, int json);

// The saved runs read and judged, for a report of another form.
struct FleetRead {
  FleetRun* runs;
  int count;
  FleetGroups groups;
  int unread;  // files and folders named on standard error as not read
  int status;  // FLEET_SLOWER_STATUS when a machine is slower than its group, else 0
  bool* shared_host;  // per run: another run names the same host (its label adds the file)
};
// Reads and judges as --fleet does; false (the reason on standard error) when no saved run could
// be read or memory ran out. Free with fleet_read_free.
bool fleet_read(char* const* args, int count, double min_pct, FleetRead* out);
void fleet_read_free(FleetRead* r);
// A machine's judgement in the words of the report's table.
void fleet_judgement_text(const FleetRun& r, double min_pct, char* out, std::size_t cap);
// The label of run k in the report's table: its host, with its file where hosts repeat.
void fleet_run_label(const FleetRead& read, int k, char* out, std::size_t cap);
// text cut to at most width terminal cells, ending in "…" when cut.
void fleet_fit_label(const char* text, int width, char* out, std::size_t cap);

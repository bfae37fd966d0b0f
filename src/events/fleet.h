#pragma once
// Many saved runs at once: the machines grouped by what should make them equal, and each judged
// against the spread of its twins' run figures (a run is one sample of its machine; its rounds
// share that run's luck and say nothing about how far twins spread). A machine outside that spread
// by more than the fleet's chance allows, and by more than a minimum, is slower than its group
// when its run was clean, and disturbed (measure again) when it was not.
#include <cstddef>
#include <cstdint>

#include "engine/round_state.h"
#include "events/change_rule.h"

constexpr double DEFAULT_FLEET_MIN_PCT = 3.0;
constexpr int FLEET_SLOWER_STATUS = 3;
constexpr int FLEET_DISTURBED_STATUS = 4;  // no machine slower, but one disturbed: measure again
constexpr int FLEET_MAX_ROWS = 16;
// The rule: the twins' median and their spread, 1.4826 x the median absolute deviation of their
// log indexes (the standard deviation, were they normal; no twin far off can move either). The
// machine's distance in those units gives a one-sided normal p-value, which must be at most
// FLEET_ALPHA divided by the machines judged in the whole fleet, so false alarms are counted over
// the fleet, not per machine (with the spread itself estimated, about 10 % of unchanged fleets of
// any size see one; tallyfox_decisions prints the rates). With
// fewer than FLEET_SPREAD_TWINS twins their spread is not known, and a machine must differ from
// them by more than the run-to-run floor, as one run a side must in a comparison.
constexpr double FLEET_ALPHA = 0.05;
constexpr int FLEET_SPREAD_TWINS = 5;
constexpr double FLEET_MIN_SPREAD_PCT = 0.5;  // the spread taken at least: twins that agree exactly

enum FleetJudgement : int {
  FLEET_ALONE,          // a group of one, or a probe: judged against nothing
  FLEET_NOISE_UNKNOWN,  // too few rounds on a side to tell
  FLEET_WITHIN_NOISE,
  FLEET_SLOWER,         // slower than its group beyond noise and the minimum, and clean
  FLEET_DISTURBED,      // as slow, but its run was not clean: measure again
  FLEET_FASTER,         // faster beyond noise and the minimum
  FLEET_SLIGHTLY_SLOWER,  // slower beyond noise, but by less than the minimum
  FLEET_SLIGHTLY_FASTER,  // faster beyond noise, but by less than the minimum
  FLEET_HISTORY,        // an earlier run of a host: its latest run is judged
};

// One machine's run, kept small: only what the report needs.
struct FleetRun {
  char path[256];
  char host[65];
  char started_utc[24];
  uint64_t run_id;     // the same run in two files is read once
  double phase_seconds;
  char tool_version[16];
  char build[160];     // the build fingerprint: another compiler or flags measure otherwise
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
  int rounds_run;      // rounds the run recorded, with an index or not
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
  double p_value;      // one-sided, of its distance from its twins in units of their spread
  double twin_spread_pct;  // the twins' spread (robust standard deviation), %; 0 when judged on the floor
  double limit;        // the p-value the fleet allows a machine
  bool by_floor;       // too few twins to know their spread: judged against the run-to-run floor
  double floor_pct;
  int pool_runs;       // the twins it was judged against
  // A host's own earlier runs in its group, and this run against their median (%).
  int earlier_runs;
  double own_pct;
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
// difference that counts; run_floor_pct: what a machine with fewer than FLEET_SPREAD_TWINS twins
// must differ by. Returns false when out of memory; free the groups with fleet_free.
//
// Several dated runs of one host are that host's history, not more machines: the latest (by its
// start time) is judged, the earlier ones are FLEET_HISTORY and no one's twins. A machine's twins
// are the rest of its group but for the runs seen disturbed (all the rest when every other run
// was disturbed, since a disturbed twin would hide a slow one).
bool fleet_judge(FleetRun* runs, int n, double min_pct, FleetGroups* groups,
                 double run_floor_pct = DEFAULT_RUN_FLOOR_PCT);
void fleet_free(FleetGroups* groups);
// What sets run k apart from its group: every recorded fact in which it differs from the value a
// majority of its group holds, e.g. "governor powersave (7 of 8: performance)", then the subtests
// in which it is slowest against the rest of its group; written into out.
void fleet_differences(const FleetRun* runs, const FleetGroups& groups, int k, char* out, std::size_t cap);

// --fleet FILE...: reads the saved runs (a folder stands for its *.ndjson files), prints the
// report and returns the status: 3 when a machine is slower than its group, else 4 when one was
// disturbed where it looked slower, 1 when no file could be read, else 0. Bad files are named one
// line each on standard error.
int run_fleet(char* const* args, int count, double min_pct, const char* peers_path, int json,
              double run_floor_pct = DEFAULT_RUN_FLOOR_PCT);

// The saved runs read and judged, for a report of another form.
struct FleetRead {
  FleetRun* runs;
  int count;
  FleetGroups groups;
  int unread;  // files and folders named on standard error as not read
  int status;  // FLEET_SLOWER_STATUS, else FLEET_DISTURBED_STATUS, else 0
  bool* shared_host;  // per run: another run names the same host (its label adds the file)
};
// Reads and judges as --fleet does; false (the reason on standard error) when no saved run could
// be read or memory ran out. Free with fleet_read_free.
bool fleet_read(char* const* args, int count, double min_pct, FleetRead* out,
                double run_floor_pct = DEFAULT_RUN_FLOOR_PCT);
void fleet_read_free(FleetRead* r);
// A machine's judgement in the words of the report's table.
void fleet_judgement_text(const FleetRun& r, double min_pct, char* out, std::size_t cap);
// The label of run k in the report's table: its host, with its file where hosts repeat.
void fleet_run_label(const FleetRead& read, int k, char* out, std::size_t cap);
// text cut to at most width terminal cells, ending in "…" when cut.
void fleet_fit_label(const char* text, int width, char* out, std::size_t cap);

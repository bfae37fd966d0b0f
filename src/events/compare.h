#pragma once
// --compare OLD NEW, or OLD... --vs NEW...: reads the saved event streams of runs and reports, for
// the index and for every subtest the runs measured, whether the change lies beyond their noise.
// A run is one sample of its machine. With several runs a side, each run's figure is one sample,
// and the rank test of those figures shows whether the change lies beyond the runs' own spread.
// With one run a side (or too few runs for the test) that spread cannot be seen: a change counts
// only beyond the run-to-run floor, or beyond each run's own index range or drift where larger.
// Every threshold is judged on the ratio of the figures, so A against B and B against A agree. A
// run whose verdict saw it disturbed decides nothing. The exit status follows one figure: the
// all-core index where every run measured it, else the single-thread one.
#include <cstddef>

#include "events/change_rule.h"
#include "events/event_reader.h"

constexpr int COMPARE_SLOWER_STATUS = 3;     // the deciding index got slower beyond noise
constexpr int COMPARE_DISTURBED_STATUS = 4;  // a run was disturbed: measure again

// A verdict that saw the run disturbed (another load, heat, a stolen or stopped CPU): its figures
// are not its machine's. An indicative run only could not vouch for its own precision.
bool verdict_disturbed(const char* verdict);

// Reads one saved stream into m. Returns 0, or -1 with a one-line reason in err that names the
// file and, where one is at fault, the line.
int load_event_stream(const char* path, DashModel* m, char* err, std::size_t cap);
// The comparison on standard output (text, or one JSON object when json is set). Each side is a
// list of saved streams or folders of them (*.ndjson). A change counts only beyond min_change_pct.
// run_floor_pct is the run-to-run floor. A saved run named twice (by two paths, or the same run
// in two files) counts once; the same run on both sides is an error. Returns the exit status: 0,
// COMPARE_SLOWER_STATUS, COMPARE_DISTURBED_STATUS, or 1 when a stream cannot be read (reason on
// stderr).
int run_compare(char* const* old_args, int n_old, char* const* new_args, int n_new, double min_change_pct, int json,
                double run_floor_pct = DEFAULT_RUN_FLOOR_PCT);
// The decision alone over runs already read (1..32 a side): the exit status, and the outcome key
// ("slower", "faster", "no_difference", "noise_unknown", "disturbed" or "no_index").
int compare_decision(DashModel* const* old_runs, int n_old, DashModel* const* new_runs, int n_new,
                     double min_change_pct, const char** outcome, double run_floor_pct = DEFAULT_RUN_FLOOR_PCT);

// The comparison as figures, for a page: what the text report prints, with the samples each
// decision ranked. Texts are printable.
constexpr int COMPARE_VIEW_FIGURES = 2 + 2 * DASH_MAX_ROWS;
constexpr int COMPARE_VIEW_CAVEATS = 80;
struct CompareFigureView {
  char name[24];  // "index" or a subtest
  char phase[4];  // "ST" or "MT"
  char unit[10];  // empty for the index
  double old_value, new_value, change_pct, p_value, threshold_pct;
  bool by_floor;       // decided on the run-to-run floor: too few runs for a test
  const char* key;     // the decision as --json names it
  char decision[128];  // and in words
  bool deciding;       // the figure the exit status follows
  int n_old, n_new;
  double samples[2][32];  // old, then new: a run's last rounds, or one figure a run
};
struct CompareView {
  CompareFigureView figures[COMPARE_VIEW_FIGURES];
  int figure_count;
  char caveats[COMPARE_VIEW_CAVEATS][400];
  int caveat_count;
  char summary[2000];  // the closing line
  const char* outcome;
  char noise[600];     // which noise the decisions rest on
  bool by_runs;
  int status;          // the exit status --compare would end with
  int runs[2];
  const char* paths[2][32];
  const DashModel* models[2][32];
};
// Reads both sides as --compare does and fills view (its runs stay valid until the next call).
// Returns 0, or 1 with the reason on standard error.
int compare_view(char* const* old_args, int n_old, char* const* new_args, int n_new, double min_change_pct,
                 CompareView* view, double run_floor_pct = DEFAULT_RUN_FLOOR_PCT);

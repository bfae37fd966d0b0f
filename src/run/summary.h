#pragma once
#include <cstddef>

// A worker's start delay (ms) above which the summary names it.
constexpr double LATE_START_NOTE_MS = 5.0;

#include "verdict/drift.h"

// One subtest's line of the summary; rates in the unit's millions.
struct SummaryRow {
  char name[16];
  char isa[10];
  char unit[10];
  double st;
  double mt;  // 0 when no all-core phase ran, or it measured nothing
  double scaling;
  char not_measured[72];  // which phase measured nothing, and why; "" when every phase measured
};

// What the summary of a run says, gathered by whoever holds the result: the run itself, or the
// dashboard that read its events. Texts are printable; null texts are empty.
struct SummaryFacts {
  const char* mode;
  const char* verdict;
  const char* why;
  bool full;
  int rounds;  // index rounds
  int index_n;  // portable subtests in the index
  int ref_version;
  double index_st, index_mt, uindex_st, uindex_mt;
  const char* all_core_note;
  bool range_known;
  double range, range_lo, range_hi;  // range a fraction
  int range_first, range_last;
  Drift drift;
  double stall_pct, stall_longest_ms;
  const char* late_start_name;  // the worker held longest before its first chunk; null when none
  double late_start_ms;
  bool late_start_mt;
  const SummaryRow* rows;
  int row_count;
};

// The plain-text report of a run, the same after every kind of output: a line with the verdict
// and why, the index and how precise it is, drift and hidden stalls (a full run), and a line per
// subtest. Returns the bytes written (cut to cap - 1).
std::size_t format_summary(const SummaryFacts& f, char* out, std::size_t cap);
// The summary of a run rebuilt from its saved or streamed events (its result event), every text
// from the stream made printable first. Returns the bytes written.
struct DashModel;
std::size_t format_stream_summary(const DashModel& m, char* out, std::size_t cap);
// Prints the summary of the run measured in this process (text mode, or after the dashboard).
void print_summary();
// Formatted text appended to a buffer of cap bytes, cut where it is full and always terminated.
struct TextOut {
  char* out;
  std::size_t cap;
  std::size_t len;
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

// A whole-number figure, or "—" when it is 0 (not measured: no all-core phase, no index).
void figure_or_dash(char* out, std::size_t cap, double value);

/*
 * Builds the run's plain-text summary from a SummaryFacts record, which two gatherers fill.
 * print_summary reads this process's own result globals, and format_stream_summary reads a
 * dashboard model rebuilt from events, making each text printable. Both pass the facts to
 * format_summary, which appends every line through TextOut, so a full buffer cuts the report short
 * but leaves it terminated. The gatherers keep their rows and texts in static buffers that each
 * call overwrites.
 */
#include "run/summary.h"

#include <cstdarg>
#include <cstdio>

#include "engine/round_state.h"
#include "events/event_reader.h"
#include "events/utf8.h"
#include "run/config.h"
#include "run/control.h"
#include "verdict/verdict.h"

// Appends at len and keeps out terminated. vsnprintf returns the length it would have written, so
// on overflow len stops at cap - 1: with cap 10 and len 4, an 8-byte piece writes 5 bytes and
// leaves len 9, and every later add then returns at once.
void TextOut::add(const char* fmt, ...) {
  if (len + 1 >= cap) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out + len, cap - len, fmt, ap);
  va_end(ap);
  if (n > 0) len += static_cast<std::size_t>(n) < cap - len ? static_cast<std::size_t>(n) : cap - len - 1;
}

// Zero, negative and NaN all fail value > 0 and get the dash, which is 3 bytes in UTF-8, so cap
// must be at least 4.
void figure_or_dash(char* out, std::size_t cap, double value) {
  if (value > 0)
    std::snprintf(out, cap, "%.0f", value);
  else
    std::snprintf(out, cap, "—");
}

namespace {

const char* or_empty(const char* s) { return s ? s : ""; }

}  // namespace

// Returns the bytes written, not counting the terminator, and a cap of 0 writes nothing. The lines
// depend only on f, so both gatherers produce the same report from the same facts.
std::size_t format_summary(const SummaryFacts& f, char* out, std::size_t cap) {
  if (cap == 0) return 0;
  // With cap 1 every add returns at once, so this terminator is the whole output.
  out[0] = '\0';
  TextOut t = {out, cap, 0};
  t.add("%s %s verdict=%s (%s)\n", TOOL_NAME, or_empty(f.mode), or_empty(f.verdict), or_empty(f.why));
  // The index is what a full run exists for; a probe has none and says nothing of one. A figure
  // nobody measured is a dash, never a 0.
  char mt[16], umt[16];
  figure_or_dash(mt, sizeof mt, f.index_mt);
  figure_or_dash(umt, sizeof umt, f.uindex_mt);
  if (f.full) {
    // The headline is the all-core index when one was measured, otherwise the single-thread one.
    const double headline = f.index_mt > 0 ? f.index_mt : f.index_st;
    // The reasons are tried in order: no finished round, then no subtest with a reference, then an
    // index left at 0 because a selected subtest's phase measured nothing.
    if (f.rounds == 0)
      t.add("  TFX index not measured: the run ended before round 1 did\n");
    else if (f.index_n == 0)
      t.add("  TFX index not measured: no selected subtest has a reference value\n");
    else if (!(headline > 0))
      t.add("  TFX index not measured: its rounds lack a selected portable subtest (see the reason)\n");
    else
      t.add("  TFX index %.0f (ST %.0f · MT %s) over %d portable subtests, ref v%d\n", headline, f.index_st, mt,
            f.index_n, f.ref_version);
  }
  if (f.all_core_note && f.all_core_note[0] != '\0') t.add("  %s\n", f.all_core_note);
  // How precise the index is: the spread of the rounds it is the median of, and whether the
  // machine's speed moved while the rounds ran.
  if (f.full && f.rounds > 0) {
    // An unknown range is told apart by the round count: at least ROUND_WINDOW rounds means a
    // round in the window lacked an index, and fewer means the window is not yet filled.
    if (f.range_known)
      t.add("  precision: range %.1f%% over index rounds %d-%d (%.1f to %.1f), target %.1f%%\n", f.range * 100,
            f.range_first, f.range_last, f.range_lo, f.range_hi, TARGET_SPREAD * 100);
    else if (f.rounds >= ROUND_WINDOW)
      t.add("  precision: not known, a round it would span has no index\n");
    else
      t.add("  precision not known yet: %d round%s, %d needed\n", f.rounds, f.rounds == 1 ? "" : "s", ROUND_WINDOW);
    char text[160];
    // The drift text is built every time but printed only when drift was detected.
    drift_text(f.drift, text, sizeof text);
    if (f.drift.detected) {
      t.add("  drift: %s\n", text);
      if (f.drift.kinds[0]) t.add("  drift by kind: %s\n", f.drift.kinds);
    }
    else if (f.drift.checked)
      t.add("  drift: none beyond noise over %d rounds\n", f.rounds);
    else if (f.rounds >= 2 * DRIFT_MIN_SIDE)
      t.add("  drift: not checked (a round has no index)\n");
    else
      t.add("  drift: not checked (%d rounds needed)\n", 2 * DRIFT_MIN_SIDE);
  }
  // Hidden stalls beside wait and steal: the time no kernel counter showed, and what the CPU did
  // when left alone. The probe's few lines stay as they are.
  if (f.full && (f.rounds == 0 || !(f.uindex_st > 0)))
    t.add("  hidden stalls %.1f%% of phase time (longest %.0f ms) · undisturbed index not measured\n", f.stall_pct,
          f.stall_longest_ms);
  else if (f.full)
    t.add("  hidden stalls %.1f%% of phase time (longest %.0f ms) · undisturbed index ST %.0f · MT %s\n", f.stall_pct,
          f.stall_longest_ms, f.uindex_st, umt);
  // The longest time any worker of the run was held off its CPU before its first chunk, when it
  // lasted long enough to matter.
  if (f.full && f.late_start_name && f.late_start_ms > LATE_START_NOTE_MS)
    t.add("  late start: a worker began %.0f ms after its phase (%s %s), counted as run-queue wait\n", f.late_start_ms,
          f.late_start_name, f.late_start_mt ? "all-core" : "single-thread");
  // The MT columns and the note appear only when they have something to show, so a subtest with no
  // all-core figure and no note ends its line at the unit.
  for (int i = 0; i < f.row_count; ++i) {
    const SummaryRow& r = f.rows[i];
    if (r.st > 0)
      t.add("  %-11s %-8s ST %10.1f %-7s", r.name, r.isa, r.st, r.unit);
    else
      t.add("  %-11s %-8s ST %12s %-7s", r.name, r.isa, "—", r.unit);  // the dash is 3 bytes, 1 column
    if (r.mt > 0) t.add("  MT %10.1f  scaling %3.0f%%", r.mt, r.scaling * 100);
    if (r.not_measured[0]) t.add("  not measured: %s", r.not_measured);
    t.add("\n");
  }
  return t.len;
}

// Reads g_results, g_rounds and g_verdict as they stand at the call. Rates are divided by 1e6 into
// the unit's millions, so 2.5e9 per second shows as 2500.0.
void print_summary() {
  static SummaryRow rows[MAX_RESULTS];
  int n = 0;
  // Results beyond MAX_RESULTS are dropped, because the static row array holds no more.
  for (int i = 0; i < g_result_count && i < MAX_RESULTS; ++i) {
    const SubtestResult& r = g_results[i];
    SummaryRow& row = rows[n++];
    std::snprintf(row.name, sizeof row.name, "%s", r.spec->name);
    std::snprintf(row.isa, sizeof row.isa, "%s", r.spec->isa);
    std::snprintf(row.unit, sizeof row.unit, "%s", r.spec->unit);
    row.st = r.st.rate / 1e6;
    // A phase that never ran gives 0, which the formatter leaves out of the line.
    row.mt = r.mt_ran ? r.mt.rate / 1e6 : 0.0;
    row.scaling = r.scaling;
    describe_unmeasured(r, row.not_measured, sizeof row.not_measured);
  }
  SummaryFacts f{};
  f.mode = mode_name(g_config.mode);
  f.verdict = verdict_name(g_verdict.verdict);
  f.why = g_verdict.verdict_why;
  f.full = g_config.mode == MODE_FULL;
  f.rounds = g_rounds.rounds;
  f.index_n = g_rounds.index_n;
  f.ref_version = REF_VERSION;
  f.index_st = g_rounds.index_st;
  f.index_mt = g_rounds.index_mt;
  f.uindex_st = g_rounds.uindex_st;
  f.uindex_mt = g_rounds.uindex_mt;
  f.all_core_note = all_core_note;
  f.range_known = g_rounds.range_known;
  f.range = g_rounds.range;
  f.range_lo = g_rounds.range_lo;
  f.range_hi = g_rounds.range_hi;
  f.range_first = g_rounds.range_first;
  f.range_last = g_rounds.range_last;
  f.drift = g_verdict.drift;
  f.stall_pct = g_verdict.stall_pct;
  f.stall_longest_ms = g_verdict.run_stall_max_ms;
  f.late_start_name = g_verdict.run_late_start_name;
  f.late_start_ms = g_verdict.run_late_start_ms;
  f.late_start_mt = g_verdict.run_late_start_mt;
  f.rows = rows;
  f.row_count = n;
  // Output longer than 16383 bytes is cut at that length.
  static char text[16384];
  const std::size_t len = format_summary(f, text, sizeof text);
  std::fwrite(text, 1, len, stdout);
  std::fflush(stdout);
}

// Each call overwrites the static copies, and f points into them only until format_summary
// returns; the result itself lives in out.
std::size_t format_stream_summary(const DashModel& m, char* out, std::size_t cap) {
  // The run's own summary, rebuilt from its result event; every text from the stream is made
  // printable first.
  static char mode[sizeof m.mode], verdict[sizeof m.verdict], why[sizeof m.verdict_why], note[sizeof m.all_core_note];
  copy_printable(mode, sizeof mode, m.mode);
  copy_printable(verdict, sizeof verdict, m.verdict);
  copy_printable(why, sizeof why, m.verdict_why);
  copy_printable(note, sizeof note, m.all_core_note);
  static SummaryRow rows[DASH_MAX_ROWS];
  for (int i = 0; i < m.row_count && i < DASH_MAX_ROWS; ++i) {
    const DashSubtestRow& r = m.rows[i];
    copy_printable(rows[i].name, sizeof rows[i].name, r.name);
    copy_printable(rows[i].isa, sizeof rows[i].isa, r.isa);
    copy_printable(rows[i].unit, sizeof rows[i].unit, r.unit);
    rows[i].st = r.st;
    rows[i].mt = r.mt;
    rows[i].scaling = r.scaling;
    copy_printable(rows[i].not_measured, sizeof rows[i].not_measured, r.not_measured);
  }
  SummaryFacts f{};
  f.mode = mode;
  f.verdict = verdict;
  f.why = why;
  // Whether the run is full comes from the streamed mode text, not from this process's
  // configuration.
  f.full = std::strcmp(m.mode, "full") == 0;
  f.rounds = m.result_rounds;
  f.index_n = m.index_n;
  f.ref_version = m.ref_version;
  f.index_st = m.index_st;
  f.index_mt = m.index_mt;
  f.uindex_st = m.uindex_st;
  f.uindex_mt = m.uindex_mt;
  f.all_core_note = note;
  // A negative streamed range stands for an unknown one.
  f.range_known = m.range >= 0;
  f.range = m.range;
  f.range_lo = m.range_lo;
  f.range_hi = m.range_hi;
  f.range_first = m.range_first;
  f.range_last = m.range_last;
  f.drift.checked = m.drift_checked;
  f.drift.detected = m.drift_detected;
  f.drift.pct = m.drift_pct;
  f.drift.round = m.drift_round;
  f.drift.by_wait = m.drift_by_wait;
  f.drift.by_steal = m.drift_by_steal;
  f.drift.by_stalls = m.drift_by_stalls;
  f.drift.by_clock = m.drift_by_clock;
  copy_printable(f.drift.kinds, sizeof f.drift.kinds, m.drift_kinds);
  f.stall_pct = m.stall_pct;
  f.stall_longest_ms = m.stall_longest_ms;
  static char late_name[sizeof m.late_start_name];
  copy_printable(late_name, sizeof late_name, m.late_start_name);
  // An empty name becomes null, which drops the late-start line.
  f.late_start_name = late_name[0] ? late_name : nullptr;
  f.late_start_ms = m.late_start_ms;
  f.late_start_mt = m.late_start_mt;
  f.rows = rows;
  // Clamped like the copy loop, so no row past DASH_MAX_ROWS is read.
  f.row_count = m.row_count < DASH_MAX_ROWS ? m.row_count : DASH_MAX_ROWS;
return format_summary(f, out, cap);
}

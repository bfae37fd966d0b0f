#include "dashboard/screen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "dashboard/grid.h"
#include "dashboard/outbuf.h"
#include "engine/round_state.h"
#include "machine/isa.h"
#include "run/control.h"
#include "run/summary.h"
#include "verdict/verdict.h"

namespace {

// Why rounds that did not converge ended: a run stopped (suspended, its reader stalled, a stop key
// or signal) ended early; one that ran its rounds out reached a plateau or a limit.
const char* unconverged_word(const DashModel& m) {
  const char* why = m.verdict_why;
  if (std::strstr(why, "[suspended") || std::strstr(why, "[output stalled") || std::strstr(why, "[stopped"))
    return "stopped";
  return m.result_rounds > ROUND_WINDOW ? "plateau" : "no";
}

// Geometry of the side-by-side layout: the Machine, TFX index and Trust boxes on the left of the
// Subtests box. Below its size the screen stacks the result above the Subtests box instead.
struct Layout {
  int left_width;
  int inner_width;
  int second_column;
  int value_width;
  int subtests_column;
};
constexpr Layout kSideLayout = {40, 36, 21, 18, 41};
constexpr int SIDE_MIN_COLUMNS = 110;
// The Trust box needs room for the verdict, two figures and three lines of its reason.
constexpr int SIDE_MIN_ROWS = 28;

// Colours of the verdicts, in the order of kVerdictNames.
constexpr PaletteRole kVerdictRoles[] = {ROLE_GOOD, ROLE_WARN, ROLE_WARN, ROLE_BAD, ROLE_TEXT};
static_assert(sizeof kVerdictRoles / sizeof kVerdictRoles[0] == sizeof kVerdictNames / sizeof kVerdictNames[0]);

constexpr const char* kSpark[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
static_assert(sizeof kSpark / sizeof kSpark[0] == 8);
constexpr const char* kSpinner[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧"};
static_assert(sizeof kSpinner / sizeof kSpinner[0] == 8);

constexpr IsaFlag kX86Chips[] = {ISA_SSE42, ISA_AVX, ISA_AVX2, ISA_AVX512F, ISA_SHA_NI, ISA_AES_NI};
constexpr IsaFlag kArmChips[] = {ISA_NEON, ISA_ARM_CRC, ISA_ARM_SHA2, ISA_ARM_AES, ISA_SVE};

constexpr const char* TITLE = " ◆ TALLYFOX · CPU BENCHMARK ";
constexpr const char* SHORT_TITLE = " ◆ TALLYFOX ";
constexpr const char* TRUST_INTRO =
    "Every number ships with how much the run was interfered with: run-queue wait, clock sag, heat, steal.";
constexpr int STATUS_BAR_CELLS = 20;

int colour(PaletteRole role) { return palette_colour(role); }

bool is_probe(const DashModel& m) { return m.mode[0] == '\0' || std::strcmp(m.mode, "probe") == 0; }

struct VerdictLook {
  const char* name;
  int fg;
};

VerdictLook verdict_look(const DashModel& m) {
  for (std::size_t i = 0; i < sizeof kVerdictNames / sizeof kVerdictNames[0]; ++i)
    if (std::strcmp(m.verdict, kVerdictNames[i].stored) == 0) return {kVerdictNames[i].display, colour(kVerdictRoles[i])};
  return {m.verdict, colour(ROLE_TEXT)};
}

// Integer part of a non-negative count, clamped so that huge or negative values cannot overflow.
long whole(double s) {
  if (!(s > 0.0)) return 0;
  if (s > 3.6e8) return 360000000L;
  return static_cast<long>(s);
}

void draw_title_bar(const DashModel& m, const int cols, double now) {
  const int fg = colour(ROLE_TITLE), bg = colour(ROLE_TITLE_BG);
  for (int x = 0; x < cols; ++x) grid_put_cell(x, 0, " ", fg, bg, false);
  const int n = grid_put_text(1, 0, cols, cols >= 100 ? TITLE : SHORT_TITLE, fg, bg, true);
  char facts[200];
  std::snprintf(facts, sizeof facts, " %s · %dC/%dT%s · %s ", m.cpu_model, m.ncores, m.ncpu,
                m.hybrid ? " hybrid" : "", is_probe(m) ? "PROBE 3 s" : "FULL");
  grid_put_text(n + 1, 0, cols - n - 13, facts, fg, bg, false);
  const long t = whole((m.end_time > 0 ? m.end_time : now) - m.start_time);
  char clock[32];
  const int len = std::snprintf(clock, sizeof clock, "%02ld:%02ld:%02ld ", t / 3600, t / 60 % 60, t % 60);
  grid_put_text(cols - 1 - len, 0, 12, clock, fg, bg, true);
}

void draw_machine_box(const DashModel& m, const Layout& l) {
  grid_draw_box(0, 1, l.left_width, 8, "Machine");
  const int k = grid_wrap_text(2, l.inner_width, 2, m.cpu_model[0] ? m.cpu_model : "-", colour(ROLE_TEXT));
  char value[96];
  if (m.hybrid)
    std::snprintf(value, sizeof value, "%dP+%dE cores, %d threads", m.p_cores, m.e_cores, m.ncpu);
  else
    std::snprintf(value, sizeof value, "%d cores, %d threads", m.ncores, m.ncpu);
  grid_label_value(k + 2, l.inner_width, "Cores", value, colour(ROLE_TEXT));
  if (m.max_mhz >= 1) {
    std::snprintf(value, sizeof value, "%d MHz max", m.max_mhz);
    grid_label_value(k + 3, l.inner_width, "Clock", value, colour(ROLE_TEXT));
  } else {
    grid_label_value(k + 3, l.inner_width, "Clock", "not reported", colour(ROLE_LABEL));
  }

  const IsaFlag* chips = m.arm_family ? kArmChips : kX86Chips;
  const int count = m.arm_family ? static_cast<int>(std::size(kArmChips)) : static_cast<int>(std::size(kX86Chips));
  int row = k + 4;
  int x = 2;
  for (int i = 0; i < count && row <= 7; ++i) {
    const char* name = kIsaFlags[chips[i]].display;
    const int w = utf8_cells(name) + 2;
    if (x + w >= l.left_width - 1) {
      ++row;
      x = 2;
      if (row > 7) break;
    }
    const bool present = m.isa[chips[i]] != 0;
    grid_put_textf(x, row, w, present ? colour(ROLE_KEY_FG) : colour(ROLE_FAINT),
                   present ? colour(ROLE_GOOD) : colour(ROLE_BAR_BG), present, " %s ", name);
    x += w + 1;
  }
}

void draw_round_history(const DashModel& m, const Layout& l) {
  const int n = m.round_count < l.inner_width ? m.round_count : l.inner_width;
  const int first = m.round_count - n;
  // The all-core index where the run measures one; a round without an index has no spark.
  bool mt = m.index_mt > 0;
  for (int i = 0; i < m.round_count && !mt; ++i) mt = m.rounds[i].index_mt > 0;
  auto value = [&](int i) { return mt ? m.rounds[i].index_mt : m.rounds[i].index_st; };
  double lo = 0, hi = 0;
  for (int i = first; i < m.round_count; ++i) {
    if (!(value(i) > 0)) continue;
    lo = lo > 0 ? std::fmin(lo, value(i)) : value(i);
    hi = std::fmax(hi, value(i));
  }
  for (int i = first; i < m.round_count; ++i) {
    if (!(value(i) > 0)) {
      grid_put_cell(2 + i - first, 13, " ", -1, -1, false);
      continue;
    }
    int g = 4;
    if (hi > lo) {
      const double pos = 0.5 + 7 * (value(i) - lo) / (hi - lo);
      g = pos >= 0.0 && pos < 8.0 ? static_cast<int>(pos) : 0;
    }
    const bool newest = i == m.round_count - 1;
    grid_put_cell(2 + i - first, 13, kSpark[g], colour(newest ? ROLE_ACCENT : ROLE_SPARK), -1, false);
  }
}

void draw_index_box(const DashModel& m, const Layout& l) {
  grid_draw_box(0, 9, l.left_width, 9, "TFX index");
  grid_put_text(2, 10, 14, "single-thread", colour(ROLE_LABEL), -1, false);
  grid_put_text(l.second_column, 10, 14, "all cores", colour(ROLE_LABEL), -1, false);
  double st = 0, mt = 0;
  const DashRound* newest = m.round_count > 0 ? &m.rounds[m.round_count - 1] : nullptr;
  if (m.result_received) {
    st = m.index_st;
    mt = m.index_mt;
  } else if (newest) {
    st = newest->index_st;
    mt = newest->index_mt;
  }
  const struct {
    int x;
    double v;
    PaletteRole role;
  } shown[] = {{2, st, ROLE_ST_VALUE}, {l.second_column, mt, ROLE_MT_VALUE}};
  for (const auto& s : shown) {
    if (s.v > 0)
      grid_put_textf(s.x, 11, l.value_width, colour(s.role), -1, true, "%.0f", s.v);
    else
      grid_put_text(s.x, 11, l.value_width, "—", colour(ROLE_FAINT), -1, true);
  }

  if (newest == nullptr) {
    const char* why = is_probe(m)                          ? "A probe has no index rounds."
                      : m.result_received || m.child_done ? "The run ended before round 1 did."
                                                           : "The index comes after round 1.";
    grid_put_text(2, 13, l.inner_width, why, colour(ROLE_LABEL), -1, false);
    return;
  }
  draw_round_history(m, l);
  char value[96];
  std::snprintf(value, sizeof value, "%d", m.result_received ? m.result_rounds : m.round_count);
  grid_label_value(14, l.inner_width, "Rounds", value, colour(ROLE_TEXT));
  // After the result: the spread of the rounds the index is the median of. While the rounds run:
  // the newest spread. Neither exists before four rounds, and then it says so.
  if (m.result_received && m.range >= 0)
    std::snprintf(value, sizeof value, "range %.1f%%, rounds %d-%d", m.range * 100, m.range_first,
                  m.range_last);
  else if (!m.result_received && newest->spread >= 0)
    std::snprintf(value, sizeof value, "%.1f%% (target %.1f%%)", newest->spread * 100, m.round_target * 100);
  else if (m.result_received && m.result_rounds >= ROUND_WINDOW)
    std::snprintf(value, sizeof value, "not known, a round has no index");
  else
    std::snprintf(value, sizeof value, "not known, needs %d rounds", ROUND_WINDOW);
  grid_label_value(15, l.inner_width, m.result_received ? "Precision" : "Spread", value,
                   colour(m.round_converged ? ROLE_GOOD : ROLE_TEXT));
  if (m.round_converged)
    grid_label_value(16, l.inner_width, "Converged", "yes", colour(ROLE_GOOD));
  else
    grid_label_value(16, l.inner_width, "Converged", m.result_received ? unconverged_word(m) : "not yet", colour(ROLE_LABEL));
}

// The first row of the verdict's reason in the Trust box.
int trust_why_row(const DashModel& m) { return 20 + (m.peak_c > 0 ? 1 : 0) + (is_probe(m) ? 0 : 1); }

// The side-by-side layout needs the width and height for its boxes, and once the verdict is in,
// room in the Trust box for its whole reason (of at most six lines, as in the stacked layout).
bool side_layout_fits(const DashModel& m, int cols, int rows) {
  if (cols < SIDE_MIN_COLUMNS || rows < SIDE_MIN_ROWS) return false;
  if (!m.result_received) return true;
  const int need = std::min(grid_wrap_lines(kSideLayout.inner_width, m.verdict_why), 6);
  return trust_why_row(m) + need <= rows - 3;
}

void draw_trust_box(const DashModel& m, const Layout& l, int rows) {
  if (rows - 20 <= 3) return;
  grid_draw_box(0, 18, l.left_width, rows - 20, "Trust");
  if (!m.result_received) {
    grid_wrap_text(19, l.inner_width, rows - 22, TRUST_INTRO, colour(ROLE_LABEL));
    return;
  }
  const VerdictLook v = verdict_look(m);
  grid_put_textf(2, 19, l.inner_width, v.fg, -1, true, "◆ %s", v.name);
  int why_row = 20;
  if (m.peak_c > 0) {
    char value[96];
    std::snprintf(value, sizeof value, "%.0f °C, clock x%.2f%s", m.peak_c, m.clock_ratio, m.limited ? " (limited)" : "");
    grid_label_value(20, l.inner_width, "Thermal", value, colour(m.limited ? ROLE_WARN : ROLE_TEXT));
    why_row = 21;
  }
  if (!is_probe(m)) {
    char value[96];
    std::snprintf(value, sizeof value, "%.1f %%, longest %.0f ms", m.stall_pct, m.stall_longest_ms);
    grid_label_value(why_row, l.inner_width, "Stalls", value, colour(m.stall_pct > 5 ? ROLE_WARN : ROLE_TEXT));
    ++why_row;
  }
  grid_wrap_text(why_row, l.inner_width, rows - 3 - why_row, m.verdict_why, colour(ROLE_LABEL));
}

int scaling_colour(double scaling) {
  if (scaling >= 0.85) return colour(ROLE_GOOD);
  if (scaling >= 0.6) return colour(ROLE_WARN);
  return colour(ROLE_BAD);
}

// The subtest table inside the Subtests box. Its columns: a marker, SUBTEST, ISA, (UNIT), ST,
// MT, SCALING (a bar when there is room, and a percentage), WAIT, (ST rng). The figures and WAIT
// are always there; the bar and the bracketed columns come with width. Every figure keeps a blank
// before it up to 99999% scaling and 9999.9% wait.
struct Table {
  int s, w, t;  // box column and width; first table column
  int bar;      // cells of the scaling bar, 0 for none
  bool wide;    // with the UNIT and ST rng columns
  int end;      // first column past the table's room (the right border)
};
constexpr int TABLE_CELLS = 56;       // marker to WAIT, without a bar
constexpr int WIDE_TABLE_CELLS = 70;  // with UNIT and ST rng

Table table_for(int s, int w) {
  Table tb;
  tb.s = s;
  tb.w = w;
  tb.t = s + 2;
  tb.end = s + w - 2;
  const int inner = w - 4;
  tb.wide = inner >= WIDE_TABLE_CELLS + 10;
  tb.bar = tb.wide ? inner - WIDE_TABLE_CELLS - 2 : inner - TABLE_CELLS - 2;
  if (tb.bar < 4) tb.bar = 0;
  return tb;
}

// At most want cells from column x, within the table's room.
int room(const Table& tb, int x, int want) { return x + want <= tb.end ? want : tb.end - x; }

void draw_table_row(const DashModel& m, const DashSubtestRow& r, const Table& tb, int y) {
  const bool current = !m.child_done && std::strcmp(r.name, m.progress_name) == 0 && std::strcmp(r.isa, m.progress_isa) == 0;
  const int g = current ? colour(ROLE_SHADE) : -1;
  if (current) {
    for (int x = tb.s + 1; x <= tb.s + tb.w - 2; ++x) grid_put_cell(x, y, " ", -1, g, false);
    grid_put_cell(tb.t, y, "▶", colour(ROLE_ACCENT), g, true);
  } else {
    grid_put_cell(tb.t, y, " ", -1, -1, false);
  }
  int x = tb.t + 2;
  grid_put_textf(x, y, room(tb, x, 10), colour(ROLE_TEXT), g, true, "%s", r.name);
  x += 11;
  grid_put_textf(x, y, room(tb, x, 7), colour(ROLE_LABEL), g, false, "%s", r.isa);
  x += 8;
  if (tb.wide) {
    grid_put_textf(x, y, room(tb, x, 6), colour(ROLE_LABEL), g, false, "%s", r.unit);
    x += 7;
  }
  // A phase that measured nothing is a dash, never a 0; the bar's room says why.
  const bool unmeasured = r.not_measured[0] != '\0';
  if (r.st > 0)
    grid_put_textf(x, y, room(tb, x, 10), colour(ROLE_ST_VALUE), g, true, "%10.1f", r.st);
  else
    grid_put_text(x + 9, y, room(tb, x + 9, 1), "—", colour(ROLE_FAINT), g, false);
  if (r.mt > 0)
    grid_put_textf(x + 10, y, room(tb, x + 10, 10), colour(ROLE_MT_VALUE), g, true, "%10.1f", r.mt);
  else
    grid_put_text(x + 19, y, room(tb, x + 19, 1), "–", colour(ROLE_FAINT), g, false);  // under the figures
  x += 21;  // ST, MT and one blank column

  if (unmeasured) {
    const int cells = tb.bar + 6;
    const bool held = std::strstr(r.not_measured, "held off") != nullptr;
    const char* why = cells >= 19 && held ? "held off its CPU" : cells >= 12 ? "not measured" : "    –";
    grid_put_text(x, y, room(tb, x, cells), why, colour(ROLE_WARN), g, false);
  } else if (r.mt > 0) {
    if (tb.bar > 0) grid_draw_bar(x, y, tb.bar, scaling_colour(r.scaling), r.scaling / 1.25);
    grid_put_textf(x + tb.bar, y, room(tb, x + tb.bar, 6), colour(ROLE_TEXT), g, false, "%5.0f%%", r.scaling * 100);
  } else {
    const int cells = tb.bar + 6;
    const char* why = cells >= 19 ? "single-thread only" : cells >= 8 ? "ST only" : "    –";
    grid_put_text(x, y, room(tb, x, cells), why, colour(ROLE_FAINT), g, false);
  }
  x += tb.bar + 6;

  const double wait = std::fmax(r.st_wait_pct, r.mt_wait_agg);
  const PaletteRole wait_role = wait > 5 ? ROLE_BAD : wait > 1 ? ROLE_WARN : ROLE_LABEL;
  if (unmeasured)
    grid_put_text(x + 6, y, room(tb, x + 6, 1), "—", colour(ROLE_FAINT), g, false);  // no phase, no wait of one
  else
    grid_put_textf(x, y, room(tb, x, 8), colour(wait_role), g, false, "%7.1f%%", wait);
  x += 8;

  if (tb.wide && r.st_events > 1) {
    const double jitter = r.st_max > 0 ? (r.st_max - r.st_min) / r.st_max * 100 : 0.0;
    grid_put_textf(x, y, room(tb, x, 7), colour(jitter > 5 ? ROLE_WARN : ROLE_LABEL), g, false, "%6.1f%%", jitter);
  }
}

// The Subtests box at (s, top), w wide and h high: the header, the rows that fit (the last line
// says how many more there are when not all do), and after the result why the MT columns stayed
// empty.
void draw_subtests_box(const DashModel& m, int s, int top, int w, int h, bool framed = true) {
  if (!framed) {
    // The same table without its outline: as if the box had its borders just off the room.
    s -= 2;
    w += 4;
    --top;
    h += 2;
  }
  if (h < 3 || w < 7) return;
  const Table tb = table_for(s, w);
  const int inner = w - 4;
  const int last = top + h - 2;  // the last row inside the box
  if (framed) grid_draw_box(s, top, w, h, "Subtests");
  if (tb.wide)
    grid_put_textf(tb.t, top + 1, inner, colour(ROLE_LABEL), -1, true, "  %-11s%-8s%-7s%10s%10s %-*s%8s%7s", "SUBTEST",
                   "ISA", "UNIT", "ST", "MT", tb.bar + 6, "SCALING", "WAIT", "ST rng");
  else
    grid_put_textf(tb.t, top + 1, inner, colour(ROLE_LABEL), -1, true, "  %-11s%-8s%10s%10s %-*s%8s", "SUBTEST", "ISA",
                   "ST", "MT", tb.bar + 6, tb.bar > 0 ? "SCALING" : "SCALE", "WAIT");
  if (m.row_count == 0) {
    char what[96];
    if (m.progress_name[0] != '\0')
      std::snprintf(what, sizeof what, "Measuring %s %s; its figures come when it ends.", m.progress_name, m.progress_isa);
    else
      std::snprintf(what, sizeof what, "Detecting the CPU and its instruction sets...");
    grid_wrap_text_at(tb.t + 2, top + 2, inner - 2, last - top - 1, what, colour(ROLE_LABEL));
    return;
  }
  int y = top + 2;
  for (int i = 0; i < m.row_count && y <= last; ++i) {
    if (y == last && i < m.row_count - 1) {
      grid_put_textf(tb.t + 2, y, inner - 2, colour(ROLE_LABEL), -1, false, "… %d more subtests (the summary lists all)",
                     m.row_count - i);
      return;
    }
    draw_table_row(m, m.rows[i], tb, y++);
  }
  // Why the MT columns stayed empty, below the rows.
  if (m.result_received && m.all_core_note[0] != '\0' && y + 1 <= last)
    grid_wrap_text_at(tb.t + 2, y + 1, inner - 2, last - y, m.all_core_note, colour(ROLE_LABEL));
}

// The round of a full run and the most time left: until its rounds end (their limit, or sooner at
// the pace of the rounds seen so far), or a probe's 3 seconds; returns its cells.
int time_text(const DashModel& m, double now, char* out, std::size_t cap) {
  char left[24] = "";
  if (m.time_limit > 0) {
    const double end = is_probe(m) ? m.start_time + m.time_limit
                                   : rounds_end_estimate(m.start_time, m.last_round_time > m.start_time
                                                                           ? m.last_round_time - m.start_time
                                                                           : 0.0,
                                                         m.round_count);
    const double rest = end - now;
    format_duration(left, sizeof left, rest > 0 ? rest : 0.0);
  }
  int n;
  if (is_probe(m))
    n = std::snprintf(out, cap, "%s%s%s", left[0] ? "at most " : "", left, left[0] ? " left" : "");
  else
    n = std::snprintf(out, cap, "round %d%s%s%s", m.round_count + 1, left[0] ? " · at most " : "", left,
                      left[0] ? " left" : "");
  return n > 0 ? utf8_cells(out) : 0;
}

void draw_status_line(const DashModel& m, int blink, double now, int cols, int rows) {
  const int y = rows - 2;
  if (m.child_done && m.result_received) {
    const VerdictLook v = verdict_look(m);
    grid_put_textf(1, y, cols - 2, v.fg, -1, true, "%s · %d subtests in %.1f s", v.name, m.row_count,
                   m.duration > 0 ? m.duration : m.end_time - m.start_time);
    return;
  }
  if (m.child_done) {
    const char* msg = m.message_count > 0 ? m.messages[m.message_count - 1] : nullptr;
    grid_put_textf(1, y, cols - 2, colour(ROLE_BAD), -1, true, "The run ended without a result (exit %d)%s%s", m.child_exit,
                   msg ? ": " : "", msg ? msg : "");
    return;
  }
  const long tenths = whole(now * 10);
  grid_put_cell(1, y, kSpinner[tenths % 8], colour(ROLE_ACCENT), -1, true);
  if (m.stop_sent) {
    grid_put_text(3, y, cols - 4, "Stopping at the next chunk; the result is still reported.", colour(ROLE_WARN), -1, true);
  } else if (m.progress_name[0] != '\0') {
    // The round and the time left at the right edge come first; what is being measured takes the
    // room before them, and the progress bar only where it fits too.
    char time[64];
    const int len = time_text(m, now, time, sizeof time);
    const int time_x = cols - 1 - len;
    grid_put_text(time_x, y, len, time, colour(ROLE_LABEL), -1, false);
    const int p = grid_put_textf(3, y, time_x - 4 > 0 ? time_x - 4 : 0, colour(ROLE_TEXT), -1, true,
                                 "measuring · %s %s · %s", m.progress_name, m.progress_isa, m.progress_phase);
    if (p + 4 + STATUS_BAR_CELLS + 7 <= time_x - 1) {
      grid_draw_bar(p + 4, y, STATUS_BAR_CELLS, colour(blink ? ROLE_ACCENT : ROLE_ST_VALUE), m.progress_pct / 100);
      grid_put_textf(p + 5 + STATUS_BAR_CELLS, y, 6, colour(ROLE_LABEL), -1, false, "%3.0f%%", m.progress_pct);
    } else if (p + 4 + 4 <= time_x - 1) {
      grid_put_textf(p + 4, y, 4, colour(ROLE_LABEL), -1, false, "%3.0f%%", m.progress_pct);
    }
  } else {
    grid_put_text(3, y, cols - 4, "Starting", colour(ROLE_TEXT), -1, true);
  }
}

// The stacked layout's result: the index with its precision, the verdict with its figures, and
// why; while the rounds run, what the verdict will weigh. The index's phrases are kept whole:
// they are separated by SEGMENT and laid out by segment_lines.
constexpr char SEGMENT = '\x1f';

void index_paragraph(const DashModel& m, char* out, std::size_t cap) {
  const DashRound* newest = m.round_count > 0 ? &m.rounds[m.round_count - 1] : nullptr;
  if (newest == nullptr) {
    std::snprintf(out, cap, "TFX index — %s",
                  is_probe(m)                          ? "a probe has no index rounds"
                  : m.result_received || m.child_done ? "the run ended before round 1 did"
                                                       : "it comes after round 1");
    return;
  }
  char st[16], mt[16];
  figure_or_dash(st, sizeof st, m.result_received ? m.index_st : newest->index_st);
  figure_or_dash(mt, sizeof mt, m.result_received ? m.index_mt : newest->index_mt);
  constexpr char S = SEGMENT;
  if (m.result_received && m.range >= 0)
    std::snprintf(out, cap, "TFX index ST %s · MT %s%c%d rounds%crange %.1f%% (rounds %d-%d)%c%s", st, mt, S,
                  m.result_rounds, S, m.range * 100, m.range_first, m.range_last, S,
                  m.round_converged ? "converged" : unconverged_word(m));
  else if (m.result_received && m.result_rounds >= ROUND_WINDOW)
    std::snprintf(out, cap, "TFX index ST %s · MT %s%c%d rounds%cprecision not known, a round has no index", st, mt,
                  S, m.result_rounds, S);
  else if (m.result_received)
    std::snprintf(out, cap, "TFX index ST %s · MT %s%c%d rounds%cprecision not known, needs %d rounds", st, mt, S,
                  m.result_rounds, S, ROUND_WINDOW);
  else if (newest->spread >= 0)
    std::snprintf(out, cap, "TFX index ST %s · MT %s after %d rounds%cspread %.1f%% (target %.1f%%)", st, mt,
                  m.round_count, S, newest->spread * 100, m.round_target * 100);
  else
    std::snprintf(out, cap, "TFX index ST %s · MT %s after %d round%s%cspread not known, needs %d rounds", st, mt,
                  m.round_count, m.round_count == 1 ? "" : "s", S, ROUND_WINDOW);
}

// Lays out the phrases of text (separated by SEGMENT) in lines of width cells, joined by " · "
// and never broken inside a phrase; the last line allowed takes the rest, cut with a mark. Draws
// them from (x, y) when draw is set; returns the lines.
int segment_lines(int x, int y, int width, int max_lines, const char* text, int fg, bool draw) {
  char line[512] = "";
  std::size_t len = 0;
  int lines = 0;
  auto flush = [&] {
    if (draw) grid_put_text(x, y + lines, width, line, fg, -1, false);
    ++lines;
    len = 0;
    line[0] = '\0';
  };
  const char* p = text;
  while (*p != '\0' && lines < max_lines) {
    const char* end = std::strchr(p, SEGMENT);
    const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    const std::string_view seg(p, n);
    const bool fits = len == 0 || utf8_cells(std::string_view(line, len)) + 3 + utf8_cells(seg) <= width;
    if (!fits && lines < max_lines - 1) flush();
    if (len > 0 && len + 5 < sizeof line) {
      std::memcpy(line + len, " · ", 4);  // " · " is four bytes
      len += 4;
    }
    const std::size_t take = len + n < sizeof line - 1 ? n : sizeof line - 1 - len;
    std::memcpy(line + len, p, take);
    len += take;
    line[len] = '\0';
    p = end ? end + 1 : p + n;
  }
  if (len > 0) flush();
  return lines;
}

void draw_verdict_line(const DashModel& m, int x, int y, int width) {
  const VerdictLook v = verdict_look(m);
  const int n = grid_put_textf(x, y, width, v.fg, -1, true, "◆ %s", v.name);
  char details[160] = "";
  int k = 0;
  if (!is_probe(m))
    k = std::snprintf(details, sizeof details, " · stalls %.1f %%, longest %.0f ms", m.stall_pct, m.stall_longest_ms);
  if (m.peak_c > 0 && k >= 0 && static_cast<std::size_t>(k) < sizeof details)
    std::snprintf(details + k, sizeof details - k, " · %.0f °C, clock x%.2f%s", m.peak_c, m.clock_ratio,
                  m.limited ? " (limited)" : "");
  grid_put_text(x + n, y, width - n, details, colour(ROLE_LABEL), -1, false);
}

// Lays the stacked screen out in its rows: the result first, whole where it can be (its reason
// has at most six lines), then the Subtests box in what is left; the box around the result goes
// before any of them.
void compose_stacked(const DashModel& m, int cols, int rows) {
  const int width = cols - 4;
  const int avail = rows - 3;  // below the title bar, above the status and key lines
  char index[320];
  index_paragraph(m, index, sizeof index);
  const bool judged = m.result_received;
  const char* why = judged ? m.verdict_why : TRUST_INTRO;
  const int index_lines = segment_lines(0, 0, width, 2, index, -1, false);
  const int verdict_lines = judged ? 1 : 0;
  int why_lines = judged ? std::min(grid_wrap_lines(width, why), 6) : grid_wrap_lines(width, why);
  const int table_need = 3 + (m.row_count > 0 ? m.row_count : 1);
  // Before the verdict the reason's place holds what it will weigh, but only where it fits whole.
  if (!judged && index_lines + why_lines + 2 + table_need > avail) why_lines = 0;
  if (judged && why_lines > avail - index_lines - verdict_lines) why_lines = std::max(avail - index_lines - verdict_lines, 0);
  const int content = index_lines + verdict_lines + why_lines;
  // The outlines go first when rows are short: the result's, then the table's.
  const bool boxed = content + 2 + table_need <= avail;
  const bool table_framed = content + table_need <= avail;
  int y = 1;
  if (boxed) grid_draw_box(0, y++, cols, content + 2, "Result");
  y += segment_lines(2, y, width, index_lines, index, colour(ROLE_TEXT), true);
  if (judged) draw_verdict_line(m, 2, y++, width);
  y += grid_wrap_text_at(2, y, width, why_lines, why, colour(ROLE_LABEL));
  if (boxed) ++y;
  draw_subtests_box(m, 0, y, cols, rows - 2 - y, table_framed);
}

void draw_legend(const DashModel& m, int cols, int rows) {
  const int y = rows - 1;
  const int cap_fg = colour(ROLE_KEY_FG), cap_bg = colour(ROLE_KEY_BG), label = colour(ROLE_LABEL);
  int x = 1;
  x += grid_put_text(x, y, cols, " q ", cap_fg, cap_bg, true);
  const char* stop = m.child_done ? " quit  " : m.stop_sent ? " leave now  " : " stop (the result is still reported)  ";
  x += grid_put_text(x, y, cols, stop, label, -1, false);
  x += grid_put_text(x, y, cols, " t ", cap_fg, cap_bg, true);
  grid_put_text(x, y, cols, g_dash_theme ? " 16 colours" : " 256 colours", label, -1, false);
}

}  // namespace

void compose_dashboard_screen(const DashModel& m, int blink, double now) {
  const int cols = g_grid.width, rows = g_grid.height;
  draw_title_bar(m, cols, now);
  if (side_layout_fits(m, cols, rows)) {
    const Layout& l = kSideLayout;
    draw_machine_box(m, l);
    draw_index_box(m, l);
    draw_trust_box(m, l, rows);
    draw_subtests_box(m, l.subtests_column, 1, cols - l.subtests_column, rows - 3);
  } else {
    compose_stacked(m, cols, rows);
  }
  draw_status_line(m, blink, now, cols, rows);
  draw_legend(m, cols, rows);
}

void draw_dashboard_screen(int blink) {
  if (!grid_begin_frame()) return;
  compose_dashboard_screen(g_dash_model, blink, now_seconds());
  grid_flush();
}

/*
 * Turns saved runs into one self-contained HTML page. run_report chooses a single-run page for one
 * file, a comparison for two files, and a fleet page for any other count or whenever an argument
 * is a folder; it builds the page in a Page and writes it to standard output or, through the
 * guarded write, to -o. Every page starts with head and ends with the footer. Every chart goes
 * through svg_begin, then lines, bands, ranges and points placed in its Frame, then svg_end with a
 * legend given as pairs of CSS class and label and the number of pairs.
 */
#include "report/report.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "engine/round_state.h"
#include "events/compare.h"
#include "events/event_reader.h"
#include "events/fleet.h"
#include "events/utf8.h"
#include "machine/safe_file.h"
#include "report/page.h"
#include "report/svg.h"
#include "run/config.h"
#include "run/summary.h"

namespace {

// Pixel sizes of the wide charts (index, interference, fleet) and of the small multiples (each
// subtest, each compared figure).
constexpr int CHART_W = 640, CHART_H = 240, SMALL_W = 320, SMALL_H = 180;

// Styles for the screen, dark mode and print; no fonts, pictures or scripts from anywhere.
const char kStyle[] =
    ":root{--fg:#1b1f24;--bg:#fff;--muted:#59636e;--grid:#e3e6ea;--st:#1f6feb;--mt:#c2410c;--band:#d8f0dd;"
    "--ok:#1a7f37;--warn:#9a6700;--bad:#cf222e;--info:#57606a}"
    "@media (prefers-color-scheme:dark){:root{--fg:#e6edf3;--bg:#0d1117;--muted:#9ba7b4;--grid:#30363d;"
    "--st:#58a6ff;--mt:#f0883e;--band:#1b3a26;--ok:#3fb950;--warn:#d29922;--bad:#f85149;--info:#8b949e}}"
    "body{font:14px/1.45 system-ui,sans-serif;color:var(--fg);background:var(--bg);margin:2em auto;max-width:1000px;padding:0 1em}"
    "h1{font-size:1.5em;margin:0 0 .3em}h2{font-size:1.15em;margin:1.6em 0 .5em;border-bottom:1px solid var(--grid)}"
    ".badge{display:inline-block;padding:.15em .6em;border-radius:.3em;color:#fff;font-weight:600;letter-spacing:.04em}"
    ".v-clean{background:var(--ok)}.v-contended,.v-throttled{background:var(--warn)}.v-untrusted{background:var(--bad)}"
    ".v-indicative{background:var(--info)}.index{font-size:1.3em;font-weight:600}.muted{color:var(--muted)}"
    "table{border-collapse:collapse;font-variant-numeric:tabular-nums}td,th{padding:.2em .6em;text-align:right;"
    "border-bottom:1px solid var(--grid);white-space:nowrap}td:last-child{white-space:normal}td:first-child,th:first-child,td.text,th.text{text-align:left}"
    "dl{display:grid;grid-template-columns:max-content 1fr;gap:.1em 1em}dt{color:var(--muted)}dd{margin:0}"
    "pre{white-space:pre-wrap;background:color-mix(in srgb,var(--grid) 40%,transparent);padding:.6em;overflow-x:auto}"
    ".charts{display:flex;flex-wrap:wrap;gap:.5em}figure{margin:.5em 0}figcaption{color:var(--muted);font-size:.9em}"
    "svg{max-width:100%;height:auto}svg text{fill:var(--fg);font-size:11px}svg .tick{fill:var(--muted)}"
    ".grid{stroke:var(--grid)}.axis{stroke:var(--muted)}.band{fill:var(--band)}"
    "polyline{fill:none;stroke-width:1.5}polyline.st,.pt.st{stroke:var(--st)}polyline.mt,.pt.mt{stroke:var(--mt)}"
    "polyline.wait,.pt.wait{stroke:var(--bad)}polyline.stall,.pt.stall{stroke:var(--warn)}polyline.clock,.pt.clock{stroke:var(--st)}"
    ".pt{fill:var(--bg);stroke-width:1.5}.pt.marked.st{fill:var(--st)}.pt.marked.mt{fill:var(--mt)}"
    ".legend{list-style:none;padding:0;margin:0;display:flex;gap:1em;font-size:.9em}"
    ".key{display:inline-block;width:1em;height:.6em;margin-right:.3em;vertical-align:middle}"
    ".key.st{background:var(--st)}.key.mt{background:var(--mt)}.key.band{background:var(--band)}"
    ".pt.slower{fill:var(--bad);stroke:var(--bad)}.pt.disturbed{stroke:var(--warn)}.pt.faster{stroke:var(--st)}"
    ".pt.plain{stroke:var(--muted)}.range{stroke:var(--muted);stroke-width:2}.range.slower{stroke:var(--bad)}"
    ".range.disturbed{stroke:var(--warn)}.median{stroke-width:2}.median.st{stroke:var(--st)}.median.mt{stroke:var(--mt)}"
    "svg text.decision{font-weight:600;font-size:10px}svg text.chart-title{font-weight:600;font-size:12px}tr.slower td{color:var(--bad)}tr.disturbed td{color:var(--warn)}tr.deciding td{font-weight:600}"
    ".key.faster{background:var(--st)}.key.slower{background:var(--bad)}.key.disturbed{background:var(--warn)}.key.plain{background:var(--muted)}"
    ".key.wait{background:var(--bad)}.key.stall{background:var(--warn)}.key.clock{background:var(--st)}"
    "@media print{:root{--fg:#000;--bg:#fff;--muted:#444;--grid:#ccc;--band:#d8f0dd;--st:#1f6feb;--mt:#c2410c;"
    "--ok:#1a7f37;--warn:#9a6700;--bad:#cf222e;--info:#57606a}body{margin:0;max-width:none;color:#000;background:#fff}.charts{display:block}"
    "figure{break-inside:avoid}.badge{border:1px solid #000;color:#000;background:none}}";

void head(Page* p, const char* title) {
  // The style-src 'unsafe-inline' entry is what lets the style element below apply while every
  // other source stays at 'none'.
  page_add(p,
           "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
           // Nothing from anywhere: no request of any kind leaves the page.
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
           "img-src 'none'; script-src 'none'; connect-src 'none'; font-src 'none'; form-action 'none'; base-uri 'none'\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>");
  // Escaped, since the title carries the CPU model.
  page_text(p, title);
  page_add(p, "</title>\n<style>%s</style></head><body>\n", kStyle);
}

// A figure with its decimals, or "—" when it was not measured (0).
const char* or_dash(double v, char* buf, std::size_t cap, int decimals) {
  // !(v > 0) catches 0, negatives and NaN alike. With decimals 1, 12.345 gives "12.3"; the dash is
  // a constant, so buf is used only for measured figures.
  if (!(v > 0) || !std::isfinite(v)) return "—";
  std::snprintf(buf, cap, "%.*f", decimals, v);
  return buf;
}

// Decimals that show a rate: one, as the summary has them, and more below 1 so that a small
// measured rate never reads as 0.0.
int decimals_for(double v) {
  if (!(v > 0) || v >= 1) return 1;
  // For 0.0123, log10 is about -1.91, its floor -2, so d = 2 + 2 = 4 and the rate reads 0.0123.
  // Very small rates stop at 9 decimals.
  const int d = static_cast<int>(-std::floor(std::log10(v))) + 2;
  return d < 9 ? d : 9;
}

// A fact of the machine as a row of the list; an empty or unknown value is said to be so.
void fact(Page* p, const char* name, const char* value) {
  page_add(p, "<dt>");
  page_text(p, name);
  page_add(p, "</dt><dd>");
  // Null and empty both read "not recorded"; callers turn unknown numbers (a boost of -1) into ""
  // to get there.
  page_text(p, value && value[0] ? value : "not recorded");
  page_add(p, "</dd>");
}

void machine_facts(Page* p, const DashModel& m) {
  char buf[160];
  page_add(p, "<h2>Machine</h2><dl>");
  fact(p, "CPU model", m.cpu_model);
  // For example "8 (4 cores), hybrid".
  std::snprintf(buf, sizeof buf, "%d (%d cores)%s", m.ncpu, m.ncores, m.hybrid ? ", hybrid" : "");
  fact(p, "CPUs", buf);
  if (m.cpus_used > 0) {
    std::snprintf(buf, sizeof buf, "%d", m.cpus_used);
    fact(p, "CPUs measured", buf);
  }
  // Runs saved without host facts leave out the whole block rather than show each fact as not
  // recorded.
  if (m.facts_recorded) {
    fact(p, "host", m.host);
    fact(p, "started (UTC)", m.started_utc);
    fact(p, "kernel", m.kernel);
    fact(p, "governor", m.governor);
    fact(p, "boost", m.boost == 1 ? "on" : m.boost == 0 ? "off" : "");
    fact(p, "SMT", m.smt == 1 ? "on" : m.smt == 0 ? "off" : "");
    fact(p, "microcode", m.microcode);
    // An empty hypervisor is what host_facts records on bare metal.
    fact(p, "hypervisor", m.hypervisor[0] ? m.hypervisor : "none (bare metal)");
    buf[0] = '\0';
    // 1048576 kB make one GiB: 16777216 kB shows as 16.0 GiB. An unknown 0 leaves buf empty, so
    // the row reads "not recorded".
    if (m.mem_total_kb > 0) std::snprintf(buf, sizeof buf, "%.1f GiB", m.mem_total_kb / 1048576.0);
    fact(p, "memory", buf);
  }
  fact(p, "quiesce", m.quiesce);
  fact(p, "profile", m.profile);
  fact(p, "isolated CPUs", m.isolcpus[0] ? m.isolcpus : "none");
  fact(p, "build", m.fingerprint);
  page_add(p, "</dl>\n");
}

// The index of every round, for one of the two phases, with the band of the target around the
// final index and the rounds it is the median of marked.
void index_chart(Page* p, const DashModel& m, bool mt) {
  // The loop bound keeps these arrays from overflowing when a run has more rounds than
  // DASH_MAX_ROUNDS.
  double x[DASH_MAX_ROUNDS], y[DASH_MAX_ROUNDS];
  int n = 0;
  double lo = 1e300, hi = -1e300;
  for (int r = 0; r < m.round_count && r < DASH_MAX_ROUNDS; ++r) {
    const double v = mt ? m.rounds[r].index_mt : m.rounds[r].index_st;
    x[n] = r + 1;
    // An unmeasured round becomes NaN: the point loop below skips it, and lo and hi take only
    // measured values.
    y[n] = v > 0 ? v : NAN;
    if (v > 0) lo = v < lo ? v : lo, hi = v > hi ? v : hi;
    ++n;
  }
  const double final_index = mt ? m.index_mt : m.index_st;
  // No chart when neither a round nor the final index was measured; hi starts at -1e300, so it
  // stays below 0 when nothing was seen.
  if (!(hi > 0) || !(final_index > 0)) return;
  // The target is a full range (highest less lowest of the last rounds, over their median): a band
  // as wide as the target, centred on the final index.
  const double band = final_index * TARGET_SPREAD / 2;
  const bool range_known = m.range >= 0 && m.range_first > 0;
  if (band > 0) {
    // The axis is widened to hold the band as well as the rounds.
    lo = final_index - band < lo ? final_index - band : lo;
    hi = final_index + band > hi ? final_index + band : hi;
  }
  char title[96], desc[400], xl[32], yl[48];
  std::snprintf(title, sizeof title, "Index %s in every round", mt ? "MT (all cores)" : "ST (one thread)");
  if (range_known)
    std::snprintf(desc, sizeof desc,
                  "The %s index of each of %d rounds; the final index %.0f is the median of rounds %d to %d "
                  "(marked), and the band is as wide as the convergence target, a full range of %.1f%% centred on it.",
                  mt ? "all-core" : "single-thread", n, final_index, m.range_first, m.range_last, TARGET_SPREAD * 100);
  else
    std::snprintf(desc, sizeof desc,
                  "The %s index of each of %d rounds; the final index %.0f, with a band as wide as the convergence "
                  "target, a full range of %.1f%%, centred on it. The rounds it is the median of are not recorded.",
                  mt ? "all-core" : "single-thread", n, final_index, TARGET_SPREAD * 100);
  std::snprintf(xl, sizeof xl, "round");
  std::snprintf(yl, sizeof yl, "index (reference = 1000)");
  const ChartText text{mt ? "chart-index-mt" : "chart-index-st", title, desc, xl, yl};
  const Frame f = svg_begin(p, text, CHART_W, CHART_H, round_ticks(n, 12), nice_ticks(lo, hi, 6, false));
  char tip[120];
  if (band > 0) {
    std::snprintf(tip, sizeof tip, "target: a full range of %.1f%% (%.0f to %.0f)", TARGET_SPREAD * 100,
                  final_index - band, final_index + band);
    svg_band(p, f, final_index - band, final_index + band, tip);
  }
  const char* css = mt ? "mt" : "st";
  svg_line(p, f, x, y, n, css);
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(y[i])) continue;
    // Points are numbered from 1, as range_first and range_last are, so a point is marked when its
    // round lies in that range.
    const bool marked = range_known && i + 1 >= m.range_first && i + 1 <= m.range_last;
    std::snprintf(tip, sizeof tip, "round %d: index %s %.1f%s", i + 1, mt ? "MT" : "ST", y[i], marked ? " (in the final median)" : "");
    svg_point(p, f, x[i], y[i], css, marked, tip);
  }
  // Class and label pairs; svg_end is given two pairs only when a band was drawn, so without one
  // the band's pair is left out.
  const char* legend[] = {css, mt ? "index MT" : "index ST", "band", "target band"};
  char caption[160];
  if (range_known)
    std::snprintf(caption, sizeof caption, "Filled points: the rounds the final index %.0f is the median of.", final_index);
  else
    caption[0] = '\0';
  svg_end(p, legend, band > 0 ? 2 : 1, caption);
}

// Each subtest's rate in every round, single thread and all cores, as small multiples.
void subtest_charts(Page* p, const DashModel& m) {
  page_add(p, "<h2>Subtests, round by round</h2><div class=\"charts\">\n");
  for (int i = 0; i < m.row_count && i < DASH_MAX_ROWS; ++i) {
    const DashSubtestRow& r = m.rows[i];
    // Subtests without samples get no chart.
    if (r.sample_count == 0) continue;
    double x[DASH_MAX_SAMPLES], st[DASH_MAX_SAMPLES], mt[DASH_MAX_SAMPLES];
    double lo = 1e300, hi = -1e300;
    bool any_mt = false;
    int last_round = 1;
    for (int k = 0; k < r.sample_count; ++k) {
      // sample_round counts from 0; the chart numbers rounds from 1. last_round, the highest round
      // shown, sizes the x ticks.
      x[k] = r.sample_round[k] + 1;
      last_round = r.sample_round[k] + 1 > last_round ? r.sample_round[k] + 1 : last_round;
      // A rate of 0 or below is not measured and becomes a gap; any_mt decides whether the MT line
      // and its legend pair appear.
      st[k] = r.st_samples[k] > 0 ? r.st_samples[k] : NAN;
      mt[k] = r.mt_samples[k] > 0 ? r.mt_samples[k] : NAN;
      any_mt = any_mt || r.mt_samples[k] > 0;
      for (const double v : {r.st_samples[k], r.mt_samples[k]})
        if (v > 0) lo = v < lo ? v : lo, hi = v > hi ? v : hi;
    }
    // A subtest whose samples are all 0 or below gets no chart.
    if (!(hi > 0)) continue;
    char id[48], title[96], desc[240], yl[48], name[40];
    // name holds at most 39 bytes; the same text is used in the title, description and every
    // tooltip.
    std::snprintf(name, sizeof name, "%s %s", r.name, r.isa);
    std::snprintf(id, sizeof id, "subtest-%d", i);
    std::snprintf(title, sizeof title, "%s", name);
    std::snprintf(desc, sizeof desc, "%s: the single-thread%s rate of each of %d rounds, in %s.", name,
                  any_mt ? " and all-core" : "", r.sample_count, r.unit);
    std::snprintf(yl, sizeof yl, "%s", r.unit);
    const ChartText text{id, title, desc, "round", yl};
    const Frame f = svg_begin(p, text, SMALL_W, SMALL_H, round_ticks(last_round, 6), nice_ticks(lo, hi, 5, true));
    svg_line(p, f, x, st, r.sample_count, "st");
    if (any_mt) svg_line(p, f, x, mt, r.sample_count, "mt");
    char tip[120];
    for (int k = 0; k < r.sample_count; ++k) {
      if (std::isfinite(st[k])) {
        // decimals_for keeps small rates from reading as 0.0.
        std::snprintf(tip, sizeof tip, "%s round %.0f: ST %.*f %s", name, x[k], decimals_for(st[k]), st[k], r.unit);
        svg_point(p, f, x[k], st[k], "st", false, tip);
      }
      if (std::isfinite(mt[k])) {
        std::snprintf(tip, sizeof tip, "%s round %.0f: MT %.*f %s", name, x[k], decimals_for(mt[k]), mt[k], r.unit);
        svg_point(p, f, x[k], mt[k], "mt", false, tip);
      }
    }
    const char* legend[] = {"st", "ST", "mt", "MT"};
    // One legend pair (ST) when no MT rate was measured, else two.
    svg_end(p, legend, any_mt ? 2 : 1, nullptr);
  }
  page_add(p, "</div>\n");
}

// The subtests' table: the figures of the text summary, with the wait and stalls beside them.
void subtest_table(Page* p, const DashModel& m) {
  page_add(p, "<h2>Subtests</h2><table id=\"subtests\"><thead><tr><th>subtest</th><th class=\"text\">ISA</th>"
              "<th>ST</th><th>MT</th><th class=\"text\">unit</th><th>scaling</th><th>wait ST (most)</th>"
              "<th>wait MT (most)</th><th>stalls (most)</th></tr></thead><tbody>\n");
  for (int i = 0; i < m.row_count && i < DASH_MAX_ROWS; ++i) {
    const DashSubtestRow& r = m.rows[i];
    // The most any round saw: the table sits beside the rounds' chart of what disturbed them.
    double stall = -1, wait_st = 0, wait_mt_most = 0;
    for (int k = 0; k < r.sample_count; ++k) {
      stall = r.stall_samples[k] > stall ? r.stall_samples[k] : stall;
      wait_st = r.st_wait_samples[k] > wait_st ? r.st_wait_samples[k] : wait_st;
      wait_mt_most = r.mt_wait_samples[k] > wait_mt_most ? r.mt_wait_samples[k] : wait_mt_most;
    }
    char st[32], mt[32], scaling[32], wait_mt[32], stalls[32];
    page_add(p, "<tr><td>");
    page_text(p, r.name);
    page_add(p, "</td><td class=\"text\">");
    page_text(p, r.isa);
    // Two different buffers, because both results are passed in the same call.
    page_add(p, "</td><td>%s</td><td>%s</td><td class=\"text\">", or_dash(r.st, st, sizeof st, 1),
             or_dash(r.mt, mt, sizeof mt, 1));
    page_text(p, r.unit);
    // Scaling only when both ST and MT were measured: a scaling of 3.5 shows as "350%". Each comma
    // expression fills its own buffer before passing its pointer.
    page_add(p, "</td><td>%s</td><td>%.2f%%</td><td>%s</td><td>%s</td></tr>\n",
             r.mt > 0 && r.st > 0 ? (std::snprintf(scaling, sizeof scaling, "%.0f%%", r.scaling * 100), scaling) : "—", wait_st,
             r.mt > 0 ? (std::snprintf(wait_mt, sizeof wait_mt, "%.2f%%", wait_mt_most), wait_mt) : "—",
             stall >= 0 ? (std::snprintf(stalls, sizeof stalls, "%.2f%%", stall), stalls) : "not measured");
  }
  page_add(p, "</tbody></table>\n");
}

// What disturbed each round: the run-queue wait and hidden stalls (the most of any subtest of
// the round), and the clock's sag where it was read.
void interference_chart(Page* p, const DashModel& m) {
  // At least one round, so the chart always has an x position.
  const int rounds = m.round_count > 0 ? m.round_count : 1;
  double x[DASH_MAX_ROUNDS], wait[DASH_MAX_ROUNDS], stall[DASH_MAX_ROUNDS], clock[DASH_MAX_ROUNDS];
  int n = 0;
  bool clock_read = false, stalls_read = false;
  double hi = 0;
  // Each round scans every sample of every subtest for the ones of that round; w is the largest ST
  // or MT wait, s the largest stall share, and c the lowest clock reading above 0.
  for (int r = 0; r < rounds && r < DASH_MAX_ROUNDS; ++r) {
    double w = -1, s = -1, c = -1;
    for (int i = 0; i < m.row_count && i < DASH_MAX_ROWS; ++i) {
      const DashSubtestRow& row = m.rows[i];
      for (int k = 0; k < row.sample_count; ++k) {
        if (row.sample_round[k] != r) continue;
        w = row.st_wait_samples[k] > w ? row.st_wait_samples[k] : w;
        w = row.mt_wait_samples[k] > w ? row.mt_wait_samples[k] : w;
        s = row.stall_samples[k] > s ? row.stall_samples[k] : s;
        if (row.clock_samples[k] > 0) c = c < 0 || row.clock_samples[k] < c ? row.clock_samples[k] : c;
      }
    }
    x[n] = r + 1;
    wait[n] = w >= 0 ? w : NAN;
    stall[n] = s >= 0 ? s : NAN;
    // c is a fraction of the highest clock: c = 0.92 gives a sag of 8.0%.
    clock[n] = c > 0 ? (1 - c) * 100 : NAN;
    clock_read = clock_read || c > 0;
    stalls_read = stalls_read || s >= 0;
    // hi covers all three series; the y axis runs from 0 to hi, or to 1 when nothing rose above 0,
    // so it always has a span.
    for (const double v : {wait[n], stall[n], clock[n]})
      if (std::isfinite(v) && v > hi) hi = v;
    ++n;
  }
  page_add(p, "<h2>What disturbed the rounds</h2>\n");
  char desc[400], peak[32];
  // The peak temperature is one figure for the whole run, given in the description because no
  // round records it.
  if (m.peak_c > 0)
    std::snprintf(peak, sizeof peak, "%.1f °C", m.peak_c);
  else
    std::snprintf(peak, sizeof peak, "not measured");
  // The clock clause goes in through %s, so its "(%)" is printed as it stands, while the format's
  // own percent signs are doubled.
  std::snprintf(desc, sizeof desc,
                "For each of %d rounds: the largest run-queue wait of any subtest (%% of on-CPU time) and the largest "
                "share of hidden stalls%s. Temperature is not recorded round by round; the run's peak: %s.",
                n, clock_read ? ", and how far the clock sagged below its highest (%)" : " (the clock was not read)", peak);
  const ChartText text{"interference", "What disturbed each round", desc, "round", "% (wait, stalls, clock sag)"};
  const Frame f = svg_begin(p, text, CHART_W, CHART_H, round_ticks(n, 12), nice_ticks(0, hi > 0 ? hi : 1, 6, true));
  svg_line(p, f, x, wait, n, "wait");
  svg_line(p, f, x, stall, n, "stall");
  if (clock_read) svg_line(p, f, x, clock, n, "clock");
  char tip[120];
  for (int i = 0; i < n; ++i) {
    if (std::isfinite(wait[i])) {
      std::snprintf(tip, sizeof tip, "round %d: run-queue wait %.2f%%", i + 1, wait[i]);
      svg_point(p, f, x[i], wait[i], "wait", false, tip);
    }
    if (std::isfinite(stall[i])) {
      std::snprintf(tip, sizeof tip, "round %d: hidden stalls %.2f%%", i + 1, stall[i]);
      svg_point(p, f, x[i], stall[i], "stall", false, tip);
    }
    if (std::isfinite(clock[i])) {
      std::snprintf(tip, sizeof tip, "round %d: clock %.1f%% below its highest", i + 1, clock[i]);
      svg_point(p, f, x[i], clock[i], "clock", false, tip);
    }
  }
  const char* legend[] = {"wait", "run-queue wait", "stall", "hidden stalls", "clock", "clock sag"};
  char caption[160];
  // Each part of the caption is empty when its series was measured, so a fully measured run gets
  // an empty caption.
  std::snprintf(caption, sizeof caption, "%s%s", stalls_read ? "" : "Hidden stalls: not in this saved run. ",
                clock_read ? "" : "Clock: not measured on this machine.");
  // The clock pair is last, so leaving it out is only a smaller count.
  svg_end(p, legend, clock_read ? 3 : 2, caption);
}

void run_page(Page* p, const DashModel& m, const char* path) {
  // Static, so the 16 KiB buffer is not on the stack; every call reuses it.
  static char summary[16384];
  // Formatted first, because the precision line is taken from it well before the page ends with
  // the whole summary.
  format_stream_summary(m, summary, sizeof summary);
  char title[200];
  std::snprintf(title, sizeof title, "tallyfox %s run: %s", m.mode, m.cpu_model);
  head(p, title);
  // The mode reaches the heading only as one of two fixed words.
  page_add(p, "<header><h1>tallyfox %s run</h1><p><span class=\"badge v-", std::strcmp(m.mode, "probe") == 0 ? "probe" : "full");
  // The verdict forms the badge class after "v-" (v-clean, v-untrusted and the others in the
  // style); page_text escapes it for the quoted attribute.
  page_text(p, m.verdict);
  page_add(p, "\" id=\"verdict\">");
  char upper[16];
  std::size_t k = 0;
  // ASCII letters only are raised: "clean" shows as "CLEAN". At most 15 bytes fit, so a longer
  // verdict is cut.
  for (; m.verdict[k] && k + 1 < sizeof upper; ++k) upper[k] = m.verdict[k] >= 'a' && m.verdict[k] <= 'z' ? m.verdict[k] - 32 : m.verdict[k];
  upper[k] = '\0';
  page_text(p, upper);
  page_add(p, "</span> <span id=\"verdict-why\">");
  page_text(p, m.verdict_why);
  page_add(p, "</span></p>\n<p class=\"muted\">");
  page_text(p, path);
  page_add(p, "</p>");
  char a[32], b[32], c[32], d[32];
  // The index block appears when either index was measured; a dash stands for the other.
  if (m.index_st > 0 || m.index_mt > 0) {
    page_add(p, "<p class=\"index\" id=\"index\">TFX index MT <span id=\"index-mt\">%s</span> · ST <span id=\"index-st\">%s</span></p>",
             or_dash(m.index_mt, a, sizeof a, 0), or_dash(m.index_st, b, sizeof b, 0));
    page_add(p, "<p>undisturbed MT %s · ST %s, over %d portable subtests, reference v%d</p>",
             or_dash(m.uindex_mt, c, sizeof c, 0), or_dash(m.uindex_st, d, sizeof d, 0), m.index_n, m.ref_version);
    // The precision in the summary's own words (the page ends with the summary).
    const char* line = std::strstr(summary, "\n  precision");
    if (line) {
      char precision[300];
      std::size_t len = std::strcspn(line + 3, "\n");
      if (len >= sizeof precision) len = sizeof precision - 1;
      std::memcpy(precision, line + 3, len);
      precision[len] = '\0';
      page_add(p, "<p id=\"precision\">");
      page_text(p, precision);
      page_add(p, "</p>");
    }
  } else {
    // A probe never measures an index; any other mode without one says it was not measured.
    page_add(p, "<p class=\"index\" id=\"index\">no index: %s</p>",
             std::strcmp(m.mode, "probe") == 0 ? "a probe measures no index" : "not measured");
  }
  page_add(p, "</header>\n");
  machine_facts(p, m);
  // Both index charts need rounds; MT comes first.
  if (m.round_count > 0) {
    page_add(p, "<h2>Index, round by round</h2>\n");
    index_chart(p, m, true);
    index_chart(p, m, false);
  }
  subtest_table(p, m);
  subtest_charts(p, m);
  // The interference chart reads the subtests' samples, so it needs at least one row.
  if (m.row_count > 0) interference_chart(p, m);
  page_add(p, "<h2>Summary</h2><pre id=\"summary\">");
  // html_escape keeps line feeds, so the pre element keeps the summary's layout.
  page_text(p, summary);
  page_add(p, "</pre>\n<footer class=\"muted\">Written by tallyfox --report.</footer></body></html>\n");
}

// Two runs: each figure of --compare as the old and the new samples side by side, with its change
// and its decision written on it, then the table, the noise and the caveats.
void compare_page(Page* p, const CompareView& v) {
  head(p, "tallyfox comparison");
  page_add(p, "<header><h1>tallyfox comparison</h1><p class=\"index\" id=\"outcome\">");
  page_text(p, v.summary);
  page_add(p, "</p><ul>");
  // At most 32 runs a side are listed.
  for (int s = 0; s < 2; ++s)
    for (int k = 0; k < v.runs[s] && k < 32; ++k) {
      page_add(p, "<li>%s: ", s == 0 ? "old" : "new");
      page_text(p, v.paths[s][k]);
      page_add(p, " (");
      page_text(p, v.models[s][k]->verdict);
      page_add(p, ", %d rounds)</li>", v.models[s][k]->result_rounds);
    }
  page_add(p, "</ul><p>noise: ");
  page_text(p, v.noise);
  page_add(p, "</p></header>\n<h2>Old and new, figure by figure</h2><div class=\"charts\">\n");
  for (int i = 0; i < v.figure_count; ++i) {
    const CompareFigureView& f = v.figures[i];
    double lo = 1e300, hi = -1e300;
    // Scale from the lowest to the highest sample of both sides; a figure without any positive
    // sample gets no chart.
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < (s == 0 ? f.n_old : f.n_new); ++k)
        lo = f.samples[s][k] < lo ? f.samples[s][k] : lo, hi = f.samples[s][k] > hi ? f.samples[s][k] : hi;
    if (!(hi > 0)) continue;
    char id[32], title[96], desc[400], yl[48], tip[160];
    std::snprintf(id, sizeof id, "figure-%d", i);
    std::snprintf(title, sizeof title, "%s %s", f.name, f.phase);
    std::snprintf(desc, sizeof desc,
                  "%s %s: %d old %s (median %.1f) against %d new (median %.1f), a change of %+.1f%%: %s.%s", f.name,
                  f.phase, f.n_old, v.by_runs ? "runs" : "rounds", f.old_value, f.n_new, f.new_value, f.change_pct,
                  f.decision, f.deciding ? " The exit status follows this figure." : "");
    std::snprintf(yl, sizeof yl, "%s", f.unit[0] ? f.unit : "index");
    // The x axis runs from 0.5 to 2.5, so the old column sits at 1 and the new at 2 with half a
    // column of margin each side.
    Ticks x{};
    x.lo = 0.5;
    x.hi = 2.5;
    // The change and the decision are written under the chart, where an axis' name would stand.
    char verdict[192];
    // A change of 3.24 reads "+3.2%" followed by the decision.
    std::snprintf(verdict, sizeof verdict, "%+.1f%% · %s", f.change_pct, f.decision);
    const ChartText text{id, title, desc, verdict, yl};
    const Frame fr = svg_begin(p, text, SMALL_W, SMALL_H, x, nice_ticks(lo, hi, 5, false));
    for (int s = 0; s < 2; ++s) {
      const int n = s == 0 ? f.n_old : f.n_new;
      const double median = s == 0 ? f.old_value : f.new_value;
      const double cx = s + 1;
      // The old and new labels are written under their columns as tick text.
      page_add(p, "<text class=\"tick\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", frame_x(fr, cx),
               fr.top + fr.height + 16, s == 0 ? "old" : "new");
      // A median bar 0.6 wide centred on the column; the old side takes the st colours and the new
      // side the mt ones.
      page_add(p, "<line class=\"median %s\" x1=\"%.1f\" x2=\"%.1f\" y1=\"%.1f\" y2=\"%.1f\"/>\n", s == 0 ? "st" : "mt",
               frame_x(fr, cx - 0.3), frame_x(fr, cx + 0.3), frame_y(fr, median), frame_y(fr, median));
      for (int k = 0; k < n; ++k) {
        // Spread across the column so that equal values stay apart.
        const double jx = cx + (n > 1 ? (k / static_cast<double>(n - 1) - 0.5) * 0.4 : 0);
        // With one run a side the samples are its last rounds: numbered as that run numbers them.
        const int first_round = v.by_runs ? 1 : v.models[s][0]->result_rounds - n + 1;
        // A run of 10 rounds with 4 samples numbers them 7 to 10; a start below 1 is taken as 1.
        std::snprintf(tip, sizeof tip, "%s %s %s %s %d: %.1f", f.name, f.phase, s == 0 ? "old" : "new",
                      v.by_runs ? "run" : "round", (first_round > 0 ? first_round : 1) + k, f.samples[s][k]);
        svg_point(p, fr, jx, f.samples[s][k], s == 0 ? "st" : "mt", false, tip);
      }
    }
    const char* legend[] = {"st", "old", "mt", "new"};
    // The caption marks only the figure the exit status follows.
    svg_end(p, legend, 2, f.deciding ? "The exit status follows this figure." : nullptr);
  }
  // The count column is named "runs" or "rounds" by the way the samples were gathered.
  page_add(p, "</div>\n<h2>Figures</h2><table id=\"figures\"><thead><tr><th>figure</th><th>old</th><th>new</th>"
              "<th class=\"text\">unit</th><th>change</th><th>%s</th><th class=\"text\">decision</th></tr></thead><tbody>\n",
           v.by_runs ? "runs" : "rounds");
  for (int i = 0; i < v.figure_count; ++i) {
    const CompareFigureView& f = v.figures[i];
    // The deciding figure's row is set in bold by the tr.deciding rule.
    page_add(p, "<tr%s><td>", f.deciding ? " class=\"deciding\"" : "");
    page_text(p, f.name);
    page_add(p, " %s</td><td>%.1f</td><td>%.1f</td><td class=\"text\">", f.phase, f.old_value, f.new_value);
    page_text(p, f.unit[0] ? f.unit : "-");
    // The counts as old/new, for example "5/5".
    page_add(p, "</td><td>%+.1f%%</td><td>%d/%d</td><td class=\"text\">", f.change_pct, f.n_old, f.n_new);
    page_text(p, f.decision);
    page_add(p, "</td></tr>\n");
  }
  page_add(p, "</tbody></table>\n");
  // The caveats section appears only when there is at least one caveat.
  if (v.caveat_count > 0) {
    page_add(p, "<h2>Caveats</h2><ul id=\"caveats\">");
    for (int i = 0; i < v.caveat_count; ++i) {
      page_add(p, "<li>");
      page_text(p, v.caveats[i]);
      page_add(p, "</li>");
    }
    page_add(p, "</ul>\n");
  }
  page_add(p, "<footer class=\"muted\">Written by tallyfox --report.</footer></body></html>\n");
}

// The judgement as the CSS class shared by the fleet's points, bars and table rows; every other
// judgement is drawn plain.
const char* judgement_css(int j) {
  switch (j) {
    case FLEET_SLOWER: return "slower";
    case FLEET_DISTURBED: return "disturbed";
    case FLEET_FASTER: return "faster";
    default: return "plain";
  }
}

// Many runs: every machine's index by group as a dot, the range of its rounds as a bar, slower
// and disturbed machines marked; then the table of the fleet report.
void fleet_page(Page* p, const FleetRead& f) {
  head(p, "tallyfox fleet");
  // "1 saved run in 1 group", or the plural when the count is other than 1.
  page_add(p, "<header><h1>tallyfox fleet</h1><p class=\"index\" id=\"fleet-summary\">%d saved run%s in %d group%s%s</p></header>\n",
           f.count, f.count == 1 ? "" : "s", f.groups.count, f.groups.count == 1 ? "" : "s",
           f.unread ? ", some files not read (each named on standard error)" : "");
  char label[400], judgement[160], tip[1024];
  // Sized for every run (at least one int, so malloc never gets 0); each group copies its member
  // indices here and sorts the copy, leaving groups as it is. A failed allocation marks the page
  // failed, which run_report reports as not enough memory.
  int* order = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(f.count > 0 ? f.count : 1)));
  if (!order) {
    p->failed = true;
    return;
  }
  for (int g = 0; g < f.groups.count; ++g) {
    // start holds one more entry than there are groups: the members of group g are those from
    // start[g] up to start[g + 1].
    const int count = f.groups.start[g + 1] - f.groups.start[g];
    // Worst first, as the text report has them: the furthest below the rest; then file order.
    std::memcpy(order, f.groups.members + f.groups.start[g], sizeof(int) * static_cast<std::size_t>(count));
    // Ascending group_pct puts the furthest below first (-5.0 before +1.2); the stable sort keeps
    // file order among equal values.
    std::stable_sort(order, order + count, [&f](int a, int b) { return f.runs[a].group_pct < f.runs[b].group_pct; });
    const int* members = order;
    // The heading takes the model, CPU count, quiesce and reference version from the first listed
    // member.
    const FleetRun& first = f.runs[members[0]];
    page_add(p, "<h2>Group %d: ", g + 1);
    page_text(p, first.model);
    page_add(p, " · %d CPUs · quiesce ", first.ncpu);
    page_text(p, first.quiesce[0] ? first.quiesce : "not recorded");
    page_add(p, " · ref v%d · %d %s%s</h2>\n", first.ref_version, count, first.probe ? "probe" : "machine", count == 1 ? "" : "s");
    int indexed = 0;
    for (int m = 0; m < count; ++m) indexed += f.runs[members[m]].index > 0 ? 1 : 0;
    // Said only when exactly two machines of the group have an index.
    if (indexed == 2) page_add(p, "<p>Two machines: a difference between them cannot tell which one is off.</p>\n");
    // The x range covers every drawn machine's index and every measured round of it, so each bar
    // fits.
    double lo = 1e300, hi = -1e300;
    int drawn = 0;
    for (int m = 0; m < count; ++m) {
      const FleetRun& r = f.runs[members[m]];
      if (!(r.index > 0)) continue;
      ++drawn;
      lo = r.index < lo ? r.index : lo;
      hi = r.index > hi ? r.index : hi;
      for (int q = 0; q < r.round_count; ++q)
        if (r.rounds[q] > 0) lo = r.rounds[q] < lo ? r.rounds[q] : lo, hi = r.rounds[q] > hi ? r.rounds[q] : hi;
    }
    if (drawn > 0) {
      char id[32], title[160], desc[300];
      std::snprintf(id, sizeof id, "group-%d", g + 1);
      std::snprintf(title, sizeof title, "Group %d: each machine's index", g + 1);
      std::snprintf(desc, sizeof desc,
                    "The index of each of %d machines as a dot, and the range of the rounds it is the median of as a "
                    "bar; machines slower than their group are filled red, disturbed ones amber, faster ones blue.", drawn);
      // Three drawn machines give 70 + 20 × 4 = 150 px.
      const int height = 70 + 20 * (drawn + 1);  // 20 px a row: labels of 11 px never meet
      // The y axis runs from 0 to drawn + 1, so rows sit at whole numbers with a margin above and
      // below; yy = drawn + 1 - row puts the first listed (worst) machine at the top. With 3
      // drawn, rows sit at 3, 2 and 1.
      Ticks y{};
      y.lo = 0;
      y.hi = drawn + 1;
      // Here the index is on the x axis and machines are rows, so the y axis has no name.
      const ChartText text{id, title, desc, "index (reference = 1000)", ""};
      const Frame fr = svg_begin(p, text, CHART_W, height, nice_ticks(lo, hi, 6, false), y);
      int row = 0;
      for (int m = 0; m < count; ++m) {
        const int k = members[m];
        const FleetRun& r = f.runs[k];
        if (!(r.index > 0)) continue;
        ++row;
        const double yy = drawn + 1 - row;
        fleet_run_label(f, k, label, sizeof label);
        fleet_judgement_text(r, DEFAULT_FLEET_MIN_PCT, judgement, sizeof judgement);
        // The bar runs from the lowest to the highest of the index and its measured rounds; no bar
        // when they are equal.
        double rlo = r.index, rhi = r.index;
        for (int q = 0; q < r.round_count; ++q)
          if (r.rounds[q] > 0) rlo = r.rounds[q] < rlo ? r.rounds[q] : rlo, rhi = r.rounds[q] > rhi ? r.rounds[q] : rhi;
        if (rhi > rlo) {
          std::snprintf(tip, sizeof tip, "%s: rounds %.1f to %.1f", label, rlo, rhi);
          svg_range(p, fr, rlo, rhi, yy, judgement_css(r.judgement), tip);
        }
        std::snprintf(tip, sizeof tip, "%s: index %.0f, %+.1f%% against its twins, %s (%s)", label, r.index, r.group_pct,
                      judgement, r.verdict);
        // Only slower machines get a filled point.
        svg_point(p, fr, r.index, yy, judgement_css(r.judgement), r.judgement == FLEET_SLOWER, tip);
        // The label as the margin holds it; the table below has it whole.
        char shown[64];
        fleet_fit_label(label, 9, shown, sizeof shown);
        // The label sits right-aligned 6 px left of the plot, 4 px below the row's centre line.
        page_add(p, "<text class=\"tick\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">", fr.left - 6, frame_y(fr, yy) + 4);
        page_text(p, shown);
        page_add(p, "</text>\n");
      }
      const char* legend[] = {"slower", "slower than its group", "disturbed", "disturbed: measure again", "faster",
                              "faster than its group", "plain", "others"};
      // Four class and label pairs: slower, disturbed, faster, others.
      svg_end(p, legend, 4, nullptr);
    }
    page_add(p, "<table class=\"fleet\" id=\"group-%d-table\"><thead><tr><th>host</th><th>index</th><th>spread</th>"
                "<th class=\"text\">verdict</th><th>vs rest</th><th class=\"text\">judgement</th></tr></thead><tbody>\n",
             g + 1);
    for (int m = 0; m < count; ++m) {
      const int k = members[m];
      const FleetRun& r = f.runs[k];
      fleet_run_label(f, k, label, sizeof label);
      fleet_judgement_text(r, DEFAULT_FLEET_MIN_PCT, judgement, sizeof judgement);
      char index[32], spread[32], vs[32];
      // A machine without an index shows a dash.
      std::snprintf(index, sizeof index, r.index > 0 ? "%.0f" : "—", r.index);
      // A negative spread means it is not known and shows a dash.
      if (r.spread_pct >= 0)
        std::snprintf(spread, sizeof spread, "%.1f%%", r.spread_pct);
      else
        std::snprintf(spread, sizeof spread, "—");
      // No percentage against the rest for the ALONE and HISTORY judgements.
      if (r.judgement != FLEET_ALONE && r.judgement != FLEET_HISTORY)
        std::snprintf(vs, sizeof vs, "%+.1f%%", r.group_pct);
      else
        std::snprintf(vs, sizeof vs, "—");
      // The row's class colours its text, red for slower and amber for disturbed.
      page_add(p, "<tr class=\"%s\"><td>", judgement_css(r.judgement));
      page_text(p, label);
      page_add(p, "</td><td>%s</td><td>%s</td><td class=\"text\">", index, spread);
      page_text(p, r.verdict);
      page_add(p, "</td><td>%s</td><td class=\"text\">", vs);
      page_text(p, judgement);
      // What sets a slower or disturbed machine apart, as the text report says it under its row.
      if (r.judgement == FLEET_SLOWER || r.judgement == FLEET_DISTURBED) {
        char why[1024];
        // An empty result adds nothing under the judgement.
        fleet_differences(f.runs, f.groups, k, why, sizeof why);
        if (why[0]) {
          page_add(p, "<br><span class=\"muted\">");
          page_text(p, why);
          page_add(p, "</span>");
        }
      }
      page_add(p, "</td></tr>\n");
    }
    page_add(p, "</tbody></table>\n");
  }
  // Freed once, after every group has used it.
  std::free(order);
  page_add(p, "<footer class=\"muted\">Written by tallyfox --report.</footer></body></html>\n");
}

// The page to standard output, or through the guarded write into path; false with the reason.
bool write_all(const char* path, const Page& p, char* err, std::size_t cap) {
  if (!path) {
    // Success needs every byte written and the flush to succeed.
    const bool ok = std::fwrite(p.data, 1, p.len, stdout) == p.len && std::fflush(stdout) == 0;
    if (!ok) std::snprintf(err, cap, "standard output: %s", std::strerror(errno));
    return ok;
  }
  SafeFile f{};
  // The page goes to a temporary file; a failed write removes it and leaves the target as it was,
  // and only commit renames it into place.
  if (safe_file_open(&f, path, err, cap) != 0) return false;
  if (std::fwrite(p.data, 1, p.len, f.out) != p.len) {
    std::snprintf(err, cap, "%s: %s", path, std::strerror(errno));
    safe_file_abort(&f);
    return false;
  }
  return safe_file_commit(&f, err, cap) == 0;
}

}  // namespace

int run_report(char* const* args, int count, const char* out_path) {
  // A folder always stands for a fleet, as --fleet reads it.
  bool folder = false;
  // Any directory among the arguments makes the page a fleet, whatever their count; stat follows
  // links, so a link to a folder counts too.
  for (int i = 0; i < count; ++i) {
    struct stat st{};
    folder = folder || (stat(args[i], &st) == 0 && S_ISDIR(st.st_mode));
  }
  // A target that is no file of this user's is refused before any work.
  if (out_path && !safe_target_or_say("--report: -o", out_path)) return 1;
  // The page never replaces what it is made of.
  struct stat out_st{};
  // Comparing device and inode catches the same file under another name or a hard link; an -o path
  // that does not exist yet needs no check.
  if (out_path && stat(out_path, &out_st) == 0)
    for (int i = 0; i < count; ++i) {
      struct stat in_st{};
      if (stat(args[i], &in_st) == 0 && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
        std::fprintf(stderr, "tallyfox: --report: -o %s is one of the saved runs it reads\n", out_path);
        return 1;
      }
    }
  Page page{};
  if (count == 1 && !folder) {
    // Static, so the model is not on the stack.
    static DashModel model;
    char err[1200];
    if (load_event_stream(args[0], &model, err, sizeof err) != 0) {
      char safe[1200];
      copy_printable(safe, sizeof safe, err);
      std::fprintf(stderr, "tallyfox: --report: %s\n", safe);
      return 1;
    }
    run_page(&page, model, args[0]);
  } else if (count == 2 && !folder) {
    static CompareView view;
    // One run a side.
    if (compare_view(args, 1, args + 1, 1, DEFAULT_MIN_CHANGE_PCT, &view) != 0) return 1;
    compare_page(&page, view);
  } else {
    FleetRead read{};
    if (!fleet_read(args, count, DEFAULT_FLEET_MIN_PCT, &read)) return 1;
    fleet_page(&page, read);
    // Freed right after the page is built; page_add and page_text copy everything they are given
    // into the page.
    fleet_read_free(&read);
  }
  // Preset so that a page that ran out of memory reports this reason; the && then skips write_all.
  char why[4200] = "not enough memory";
  const bool ok = !page.failed && write_all(out_path, page, why, sizeof why);
  if (!ok) {
    char safe[4200];
    copy_printable(safe, sizeof safe, why);
    std::fprintf(stderr, "tallyfox: --report: %s\n", safe);
  }
  // The page is freed on both paths; 0 only when it was written whole.
  page_free(&page);
  return ok ? 0 : 1;
}
